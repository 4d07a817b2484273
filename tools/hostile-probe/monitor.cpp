/*
 * Watches one process from a background thread: it reads /proc status for resident memory, the
 * high-water mark and whether the process has ended, reads /proc stat for processor ticks, tracks
 * the settings file size, and pings the process's X window while logging when each answer arrives.
 * Start takes one sample on the caller's thread and then hands the X connection to the thread,
 * which loops until Stop sets the flag and joins it. The scalar figures are atomics that the
 * getters read at any time. Answer times and processor samples are appended in time order to
 * vectors behind one mutex, so LongestGap and CpuShare can search them by bisection. Once a sample
 * finds the process gone, sampling and pinging stop.
 */
#include "monitor.h"

#include "xwindows.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <memory>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kSampleMs = 20;
constexpr qint64 kPingMs = 50;
constexpr qint64 kCpuMs = 100;
// A window that was found is checked again each second; while none is found, every 100 ms.
constexpr qint64 kLookupMs = 1000;
constexpr qint64 kRetryLookupMs = 100;

QByteArray ReadProc(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Reads the first number on the first line that starts with key, so "VmRSS:\t  1234 kB" gives
// 1234; -1 when no line matches, which includes an empty text.
qint64 Field(const QByteArray& text, const QByteArray& key) {
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 NowMs() {
    // The epoch is fixed by the first call, and the static initialisation is thread-safe, so every
    // thread measures from the same zero.
    static const auto epoch = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch)
        .count();
}

Monitor::Monitor(qint64 pid, QString settingsFile) : pid_(pid), settingsFile_(std::move(settingsFile)) {}

Monitor::~Monitor() {
    Stop();
}

bool Monitor::Start(QString* why) {
    auto x = std::make_unique<XDisplay>();
    if (!x->Ok()) {
        *why = x->Error();
        return false;
    }
    // Sampling once before the thread starts means the peak and the exit state are already set
    // when Start returns true.
    Sample(NowMs());
    // The connection is used by the thread alone from here on.
    thread_ = std::thread([this, display = std::move(x)] {
        qint64 nextSample = NowMs();
        qint64 nextPing = nextSample;
        qint64 nextLookup = nextSample;
        xcb_window_t target = 0;
        std::uint32_t sequence = 0;
        while (!stop_.load()) {
            qint64 now = NowMs();
            if (now >= nextSample) {
                Sample(now);
                // After a late loop the next sample is not fired in a burst of catch-ups: at most
                // one sample is taken per pass, and it is never scheduled in the past.
                nextSample = std::max(nextSample + kSampleMs, now + 1);
            }
            if (exitedAtMs_.load() >= 0) {
                target = 0;
            } else if (now >= nextLookup) {
                // The same window while it stays visible; else any visible one.
                bool present = false;
                xcb_window_t visible = 0;
                for (const auto& w : display->WindowsOf(pid_)) {
                    present = present || (w.id == target && w.viewable);
                    if (!visible && w.viewable)
                        visible = w.id;
                }
                if (!present)
                    target = visible;
                // A lookup at 1000 ms with a window found runs next at 2000; with none found, at
                // 1100.
                nextLookup = now + (target ? kLookupMs : kRetryLookupMs);
            }
            if (now >= nextPing) {
                if (target)
                    display->SendPing(target, ++sequence);
                nextPing = std::max(nextPing + kPingMs, now + 1);
            }
            pollfd pfd{display->Fd(), POLLIN, 0};
            // Waits for X events until the next sample or ping, never negative and at most 20 ms;
            // lookups are not part of the wait and run on the next pass.
            const qint64 wait = std::clamp<qint64>(std::min(nextSample, nextPing) - NowMs(), 0, kSampleMs);
            ::poll(&pfd, 1, static_cast<int>(wait));
            const XDisplay::Pending pending = display->Poll();
            // One timestamp is recorded per pass however many pongs arrived, and it is taken after
            // the wait, so answers_ stays in ascending order.
            if (!pending.pongs.empty()) {
                const qint64 at = NowMs();
                std::lock_guard lock(mutex_);
                answers_.push_back(at);
            }
            // After a window error the target is dropped and a lookup runs at once instead of up
            // to a second later.
            if (pending.windowError) {
                target = 0;
                nextLookup = NowMs();
            }
        }
    });
    return true;
}

void Monitor::Stop() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

void Monitor::Sample(qint64 now) {
    if (exitedAtMs_.load() >= 0)
        return;
    const QByteArray status = ReadProc(QStringLiteral("/proc/%1/status").arg(pid_));
    const qint64 rss = Field(status, "VmRSS:");
    // A zombie has no memory left and answers nothing: it has ended.
    if (status.isEmpty() || rss < 0 || status.contains("\nState:\tZ")) {
        exitedAtMs_.store(now);
        return;
    }
    lastRssKiB_.store(rss);
    // VmHWM catches peaks that fall between two 20 ms samples.
    const qint64 peak = std::max(rss, Field(status, "VmHWM:"));
    if (peak > peakRssKiB_.load())
        peakRssKiB_.store(peak);

    if (!settingsFile_.isEmpty()) {
        struct stat st {};
        if (::stat(QFile::encodeName(settingsFile_).constData(), &st) == 0 &&
            st.st_size > peakSettingsBytes_.load())
            peakSettingsBytes_.store(st.st_size);
    }

    std::lock_guard lock(mutex_);
    if (cpu_.empty() || now - cpu_.back().first >= kCpuMs) {
        // utime and stime are the 14th and 15th fields, counted after the
        // command name, which may itself hold blanks.
        const QByteArray stat = ReadProc(QStringLiteral("/proc/%1/stat").arg(pid_));
        const qsizetype close = stat.lastIndexOf(')');
        if (close > 0) {
            // Skipping ") " makes f[0] the state, the third field, so utime (14th) is f[11] and
            // stime (15th) is f[12].
            const QList<QByteArray> f = stat.mid(close + 2).split(' ');
            if (f.size() > 13)
                cpu_.emplace_back(now, f[11].toLongLong() + f[12].toLongLong());
        }
    }
}

Monitor::Io Monitor::ReadIo(qint64 pid) {
    const QByteArray io = ReadProc(QStringLiteral("/proc/%1/io").arg(pid));
    // Either figure is -1 when /proc/PID/io cannot be read or lacks the line.
    return {Field(io, "wchar:"), Field(io, "write_bytes:")};
}

qint64 Monitor::StatusKiB(qint64 pid, const char* field) {
    return Field(ReadProc(QStringLiteral("/proc/%1/status").arg(pid)), QByteArray(field) + ':');
}

bool Monitor::AnsweredSince(qint64 sinceMs) const {
    std::lock_guard lock(mutex_);
    // Because the times are ascending, only the last one needs checking.
    return !answers_.empty() && answers_.back() >= sinceMs;
}

qint64 Monitor::LongestGap(qint64 fromMs, qint64 toMs) const {
    const qint64 exited = exitedAtMs_.load();
    const qint64 end = exited >= 0 ? std::min(toMs, exited) : toMs;
    std::lock_guard lock(mutex_);
    if (answers_.empty())
        return -1;
    // Example: answers at 100, 150 and 400, checked from 120 to 500: counting starts at 100, the
    // gaps are 50 and 250, the tail is 100, so the result is 250.
    const auto first = std::upper_bound(answers_.begin(), answers_.end(), fromMs);
    qint64 previous = first == answers_.begin() ? fromMs : *(first - 1);
    qint64 longest = 0;
    for (auto it = first; it != answers_.end() && *it <= end; ++it) {
        longest = std::max(longest, *it - previous);
        previous = *it;
    }
    // The stretch from the last answer to the end counts as well, so a window that stops answering
    // for good still shows as a stall.
    return std::max(longest, end - previous);
}

double Monitor::CpuShare(qint64 spanMs) const {
    std::lock_guard lock(mutex_);
    // Too few samples, or samples covering less than half the span, read as fully busy.
    if (cpu_.size() < 2)
        return 1.0;
    const auto& last = cpu_.back();
    auto from = std::lower_bound(cpu_.begin(), cpu_.end(), last.first - spanMs,
                                 [](const auto& s, qint64 t) { return s.first < t; });
    if (from == cpu_.end() || last.first - from->first < spanMs / 2)
        return 1.0;
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double seconds = static_cast<double>(last.first - from->first) / 1000.0;
    // For example, 50 ticks at 100 ticks per second over 1 s gives 0.5.
    return static_cast<double>(last.second - from->second) / ticksPerSecond / seconds;
}
