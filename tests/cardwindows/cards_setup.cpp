// The card-sharing tests run with a private settings folder, so no test
// reads or writes the settings of the person running it. A build may ask for
// a scaled screen to check that captures keep their size in window pixels.
#include "support/testsetup.h"

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>

namespace {

class CardsSetUp : public harlune_test::TestSetUp {
    void BeforeApplication() override {
        config_.emplace();
        qputenv("XDG_CONFIG_HOME", config_->path().toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config_->path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config_->path());
#ifdef HARLUNE_TEST_SCALE_FACTOR
        qputenv("QT_SCALE_FACTOR", HARLUNE_TEST_SCALE_FACTOR);
#endif
    }
    void WithApplication() override {
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    void AfterApplication() override {
        config_.reset();
    }

    std::optional<QTemporaryDir> config_;
};

CardsSetUp setUp;

} // namespace
