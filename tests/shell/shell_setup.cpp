// The program's window tests run with a private settings folder, so that no
// test reads or writes the settings of the person running it.
#include "support/testsetup.h"
#include "util/appsettings.h"

#include <QFont>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <optional>

namespace {

class ShellSetUp : public harlune_test::TestSetUp {
    void BeforeApplication() override {
        config_.emplace();
        qputenv("XDG_CONFIG_HOME", config_->path().toLocal8Bit());
    }
    void WithApplication() override {
        QFont::insertSubstitution("Verdana", "DejaVu Sans");
        QGuiApplication::setQuitOnLastWindowClosed(false);
        // The address lookup of a waiting host goes to a closed loopback port,
        // never out to the internet.
        SetSettingValue("General", "WebSite", "127.0.0.1:1");
        // Nor does a waiting host look for a router on the machine's network.
        SetSettingValue("General", "PortMapping", "0");
    }
    void AfterApplication() override { config_.reset(); }

    std::optional<QTemporaryDir> config_;
};

ShellSetUp setUp;

} // namespace
