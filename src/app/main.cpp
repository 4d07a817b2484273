#include "shell/modmain.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setDesktopFileName("harlune");
    return Main(app);
}
