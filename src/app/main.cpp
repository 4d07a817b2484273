/*
 * Makes the application, applies session ports from the environment, then runs Main.
 */
#include "shell/appinfo.h"
#include "shell/modmain.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setDesktopFileName("harlune");
    ApplySessionPortsFromEnvironment();
    return Main(app);
}
