// Entry for the card-sharing tests: a private settings folder, so no test
// reads or writes the settings of the person running it. A build may ask for
// a scaled screen to check that captures keep their size in window pixels.
#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config.path());
#ifdef HARLUNE_TEST_SCALE_FACTOR
    qputenv("QT_SCALE_FACTOR", HARLUNE_TEST_SCALE_FACTOR);
#endif
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
