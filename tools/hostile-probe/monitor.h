#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Milliseconds on one steady clock shared by every thread of the tool.
qint64 NowMs();

// Watches the program from a thread of its own, so that nothing the tool
// does meanwhile delays a sample: resident memory every 20 ms, a ping to its
// window every 50 ms, its processor time, its settings file and its writes.
class Monitor {
public:
    Monitor(qint64 pid, QString settingsFile);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // False when the X display cannot be reached.
    bool Start(QString* why);
    void Stop();

    struct Io {
        qint64 wchar = -1;      // bytes handed to write calls
        qint64 writeBytes = -1; // bytes sent towards the storage device
    };
    static Io ReadIo(qint64 pid);
    // A field of /proc/PID/status in KiB, or -1.
    static qint64 StatusKiB(qint64 pid, const char* field);

    // Whether the window answered a ping at or after `sinceMs`.
    bool AnsweredSince(qint64 sinceMs) const;
    // The longest time between two answers from `fromMs` to `toMs` (or the
    // program's end, if earlier), counting from the last answer before
    // `fromMs`; -1 when the window never answered at all.
    qint64 LongestGap(qint64 fromMs, qint64 toMs) const;
    // The program's share of one processor over the last `spanMs`, 0..1.
    double CpuShare(qint64 spanMs) const;

    qint64 PeakRssKiB() const { return peakRssKiB_.load(); }
    qint64 LastRssKiB() const { return lastRssKiB_.load(); }
    qint64 PeakSettingsBytes() const { return peakSettingsBytes_.load(); }
    // When the process was found gone, or -1.
    qint64 ExitedAtMs() const { return exitedAtMs_.load(); }

private:
    void Run();
    void Sample(qint64 now);

    const qint64 pid_;
    const QString settingsFile_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> peakRssKiB_{0};
    std::atomic<qint64> lastRssKiB_{0};
    std::atomic<qint64> peakSettingsBytes_{0};
    std::atomic<qint64> exitedAtMs_{-1};

    mutable std::mutex mutex_;
    std::vector<qint64> answers_;                // times of pong arrivals
    std::vector<std::pair<qint64, qint64>> cpu_; // (time, clock ticks used)
};
