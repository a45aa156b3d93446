// The traffic recording's log must never make the thread that writes a line wait for the
// file: a stalled disk or a full pipe holds up only the log's own writer, and what does not
// fit in its queue is dropped, counted and noted in the file.
#include "platform/traffic_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

// A pipe whose reader takes nothing until Drain(): the stalled file.
class StalledPipe {
  public:
    StalledPipe() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        read_fd_ = fds[0];
        stream_ = ::fdopen(fds[1], "w");
    }
    ~StalledPipe() {
        if (reader_.joinable()) reader_.join();
        if (read_fd_ >= 0) ::close(read_fd_);
    }
    std::FILE* stream() const { return stream_; }
    // True once the pipe is full, so that its writer is blocked in a write; bounded.
    bool WaitUntilFull() const {
        const int capacity = ::fcntl(read_fd_, F_GETPIPE_SZ);
        for (int i = 0; i < 6000; ++i) {
            int queued = 0;
            if (::ioctl(read_fd_, FIONREAD, &queued) == 0 && queued >= capacity) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Reads everything until the writer closes its end.
    void Drain() {
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const auto n = ::read(read_fd_, buffer, sizeof buffer);
                if (n <= 0) break;
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    const std::string& Text() {
        if (reader_.joinable()) reader_.join();
        return text_;
    }

  private:
    int read_fd_ = -1;
    std::FILE* stream_ = nullptr;
    std::thread reader_;
    std::string text_;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TrafficLogTest, ALineNeverWaitsForAStalledFileAndEveryLineArrivesOnceItMoves) {
    StalledPipe pipe;
    ASSERT_NE(pipe.stream(), nullptr);
    constexpr int kLines = 10000;  // about 1.5 MB each time: far more than a pipe holds
    const std::string fields = ",\"data\":\"" + std::string(120, '0') + "\"";
    std::future<void> written;
    {
        platform::TrafficLog log;
        ASSERT_TRUE(log.Open(pipe.stream()));
        // First the log's writer is made to block in a write to the full pipe.
        for (int i = 0; i < kLines; ++i) log.Line("write", fields);
        const bool full = pipe.WaitUntilFull();
        EXPECT_TRUE(full);
        written = std::async(std::launch::async, [&] {
            for (int i = 0; i < kLines; ++i) log.Line("write", fields);
        });
        // Bounded: the file stays stalled while the lines are written, and the wait ends
        // either way, since the pipe drains below.
        const bool in_time = written.wait_for(60s) == std::future_status::ready;
        EXPECT_TRUE(in_time) << "a line waited for the stalled file";
        EXPECT_EQ(log.Dropped(), 0u);
        pipe.Drain();
        written.wait();
    }
    const auto& text = pipe.Text();
    EXPECT_EQ(Count(text, "\"ev\":\"write\""), static_cast<std::size_t>(2 * kLines));
    EXPECT_EQ(Count(text, "\"ev\":\"dropped\""), 0u);
}

TEST(TrafficLogTest, PastItsBoundTheQueueDropsLinesCountsThemAndSaysHowMany) {
    StalledPipe pipe;
    ASSERT_NE(pipe.stream(), nullptr);
    const std::string fields = ",\"data\":\"" + std::string(4000, '0') + "\"";
    // Half the bound first, which the writer takes as one batch and holds, blocked in its
    // write to the full pipe; then twice the bound.
    const std::size_t first = platform::TrafficLog::kMaxPendingBytes / 2 / fields.size();
    const std::size_t lines = first + 2 * platform::TrafficLog::kMaxPendingBytes / fields.size();
    std::uint64_t dropped = 0;
    {
        platform::TrafficLog log;
        ASSERT_TRUE(log.Open(pipe.stream()));
        for (std::size_t i = 0; i < first; ++i) log.Line("write", fields);
        EXPECT_TRUE(pipe.WaitUntilFull());
        for (std::size_t i = first; i < lines; ++i) log.Line("write", fields);
        dropped = log.Dropped();
        pipe.Drain();
    }
    const auto& text = pipe.Text();
    ASSERT_GT(dropped, 0u);
    const auto kept = Count(text, "\"ev\":\"write\"");
    EXPECT_EQ(kept + dropped, lines);
    EXPECT_LE(kept * fields.size(),
              platform::TrafficLog::kMaxPendingBytes + std::size_t{2} * 65536 + fields.size() * 64);
    EXPECT_NE(text.find("\"ev\":\"dropped\",\"lines\":" + std::to_string(dropped) + "}\n"),
              std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qtc::test
