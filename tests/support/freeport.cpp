/*
 * Tries up to 100 random ports from 20000 to 32767 with a throwaway listener, returning the first
 * that binds, or 0.
 */
#include "freeport.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace harlune_test {

quint16 FreeLoopbackPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(QRandomGenerator::global()->bounded(20000, 32768))))
            return probe.serverPort();
    }
    return 0;
}

} // namespace harlune_test
