// Exchanges per second through the hidraw backend and the channel, beside the plain
// write/poll/read round trip over the same kind of socket with the same kind of
// answering device, and beside that round trip with one thread hop added (the hop that
// a channel's port thread makes inevitable).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/hidraw_system.h"
#include "platform/services.h"
#include "support/sysfs_tree.h"
#include "transport/hid_touch.h"

namespace {

using qtc::test::AnsweringPeer;
using Bytes = std::vector<std::uint8_t>;

// Fills the report with zeros up to 64 bytes after `head`, which must not be longer than that, as
// the copy does not check.
Bytes Report(std::initializer_list<std::uint8_t> head) {
    Bytes report(64, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

const Bytes kCommand = Report({0x03, 0x01, 0x45});
// The third byte, 0x45, repeats that of the command; it is also the code that BM_ChannelExchange
// passes to ExchangeReport.
const Bytes kReply = Report({0x03, 0x06, 0x45, 0x31, 0x2E, 0x32, 0x31, 0x33});

Bytes AnswerAtOnce(std::span<const std::uint8_t>) {
    return kReply;
}

// The rate is taken over the time the benchmark is measured by, which is wall time here because
// each one is registered with UseRealTime.
void SetRate(benchmark::State& state) {
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainRoundTrip(benchmark::State& state) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read gives exactly one report and the checks
    // for 64 bytes hold.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    {
        // The inner scope ends the answering device before its end of the socket pair is closed.
        AnsweringPeer device(pair[1], AnswerAtOnce);
        Bytes buffer(64);
        for (auto _ : state) {
            if (::write(pair[0], kCommand.data(), kCommand.size()) != 64) {
                // The loop may be left early only after SkipWithError; the library expects a plain
                // loop to run to its end.
                state.SkipWithError("write");
                break;
            }
            pollfd p{pair[0], POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1 || ::read(pair[0], buffer.data(), buffer.size()) != 64) {
                state.SkipWithError("read");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    SetRate(state);
}
// Wall time is what counts: this thread sleeps in poll while the device answers, and its CPU time
// would leave that wait out.
BENCHMARK(BM_PlainRoundTrip)->UseRealTime();

// The plain round trip with the reply taken by a reader thread of its own, which hands
// it over through an eventfd: the thread hop that the channel's port thread adds, and
// nothing else.
void BM_RelayedRoundTrip(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // Each write adds one to the counter and a read takes it back to zero. Only one exchange is
    // under way at a time, so a wake-up stands for one reply.
    const int delivered = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> done{false};
    {
        AnsweringPeer device(pair[1], AnswerAtOnce);
        std::thread reader([&] {
            Bytes buffer(64);
            while (!done) {
                pollfd p{pair[0], POLLIN, 0};
                // The limit of 100 ms lets the reader look at `done` again when no report comes;
                // without it the join below could wait for ever.
                if (::poll(&p, 1, 100) != 1) continue;
                if (::read(pair[0], buffer.data(), buffer.size()) != 64) continue;
                const std::uint64_t one = 1;
                if (::write(delivered, &one, sizeof one) != sizeof one) break;
            }
        });
        for (auto _ : state) {
            if (::write(pair[0], kCommand.data(), kCommand.size()) != 64) {
                state.SkipWithError("write");
                break;
            }
            pollfd p{delivered, POLLIN, 0};
            std::uint64_t count;
            if (::poll(&p, 1, 3000) != 1 || ::read(delivered, &count, sizeof count) < 0) {
                state.SkipWithError("wait");
                break;
            }
        }
        // The flag is set before the join, and the join comes before the descriptors are closed,
        // so the reader never polls a closed one.
        done = true;
        reader.join();
    }
    ::close(delivered);
    ::close(pair[0]);
    ::close(pair[1]);
    SetRate(state);
}
BENCHMARK(BM_RelayedRoundTrip)->UseRealTime();

void BM_ChannelExchange(benchmark::State& state) {
    qtc::test::SysfsTree tree;
    tree.Add(3, {"0003:F1E3:1501.0004",
                 qtc::test::SysfsTree::Uevent(3, 0xF1E3, 0x1501, "Touch"),
                 qtc::test::ControllerDescriptor(),
                 {}});
    // The backend works on the tree's folders and opener, so the tree is declared first and
    // destroyed last.
    qtc::platform::HidrawSystem hid(tree.root(), tree.dev_dir(), tree.Opener());
    // The services must be in place before the channel is opened, and they stay so until the
    // function ends.
    qtc::platform::ScopedServices scope(qtc::platform::Services{.hid = &hid});
    // The number 3 must agree in the node added above, in this path and in the peer below, or the
    // answers would go to another node.
    const auto path =
        qtc::platform::hidraw::FormatInterfacePath({tree.dev_dir(), 3, {3, 0xF1E3, 0x1501}, 2});
    auto channel = qtc::transport::CHidTouch::Open(path.c_str(), 64, 64);
    if (!channel) {
        state.SkipWithError("open");
        return;
    }
    {
        // The device lives only for the measured loop; the channel is closed after it has gone.
        AnsweringPeer device(tree.Peer(3), AnswerAtOnce);
        qtc::transport::Report reply{};
        for (auto _ : state) {
            if (channel->ExchangeReport(kCommand, 64, 0x45, &reply,
                                        &qtc::transport::CHidTouch::CopyReply, 3000) != 1) {
                state.SkipWithError("exchange");
                break;
            }
            benchmark::DoNotOptimize(reply.data());
        }
    }
    channel->CloseChannel();
    SetRate(state);
}
BENCHMARK(BM_ChannelExchange)->UseRealTime();

}  // namespace
