// Entry for the program's window tests: a private settings folder, so that no
// test reads or writes the settings of the person running it.
#include "util/appsettings.h"

#include <QApplication>
#include <QFont>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
    app.setQuitOnLastWindowClosed(false);
    // The address lookup of a waiting host goes to a closed loopback port,
    // never out to the internet.
    SetSettingValue("General", "WebSite", "127.0.0.1:1");
    // Nor does a waiting host look for a router on the machine's network.
    SetSettingValue("General", "PortMapping", "0");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
