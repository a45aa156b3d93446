#include "firmware/stages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "protocol/commands.h"

namespace qtc::firmware {
namespace {

// The wait cursor shows for the whole erase stage, whichever way it returns.
class WaitCursor {
  public:
    explicit WaitCursor(StageHost& host) : host_(host) { host_.BeginWaitCursor(); }
    ~WaitCursor() { host_.EndWaitCursor(); }
    // A copy would end the wait cursor a second time.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

  private:
    StageHost& host_;
};

// Erase bar and text for the steps the download shares with the erase.
void EraseStep(StageHost& host, int position, int percent) {
    // Position and percentage are passed apart because they are not proportional: 3 goes with 25
    // and 6 with 100. The text shows only after the Refresh.
    host.SetBarPos(kEraseBar, position);
    host.SetErasePercentText(PercentText(percent));
    host.Refresh();
}

// 0..count-1; an empty run still gets a valid range.
std::uint16_t LastIndex(std::size_t count) {
    // Without the test an empty count would wrap and give 65535.
    return static_cast<std::uint16_t>(count == 0 ? 0 : count - 1);
}

// The sum that goes out is the one computed here; a block whose stored sum disagrees is
// never sent.
enum class BlockResult { kSent, kBadSum, kWriteFailed };

BlockResult SendBlock(StageHost& host, const Block& block) {
    const std::uint8_t sum = block.ComputedSum();
    if (sum != block.StoredSum()) return BlockResult::kBadSum;
    // A data length beyond the block's 32 bytes is refused by the command and sends nothing.
    if (!protocol::DevIAPWriteBlock(host.HeldHandle(), block.Page(), block.Number(),
                                    block.DataLength(), sum, block.Data())) {
        return BlockResult::kWriteFailed;
    }
    return BlockResult::kSent;
}

// The values go through C varargs, so each must match its conversion; a uint8_t is promoted to int
// and suits %d. Text beyond 127 characters is cut.
std::string Format(const char* format, auto... values) {
    char text[128];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

constexpr std::string_view kBoxCaption = "Error!";

}  // namespace

std::string PercentText(int percent) {
    return Format(" %d %c", percent, '%');
}

bool IsLoader(std::string_view device_path) {
    std::string upper(device_path);
    // Only the path is folded, so an id can match only if it has no lower-case letters. The
    // unsigned char parameter keeps negative values from std::toupper.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::any_of(std::begin(kLoaderIds), std::end(kLoaderIds),
                       [&](std::string_view id) { return upper.find(id) != std::string::npos; });
}

int RunEraseStage(StageHost& host) {
    // Must be a named object: a temporary would end the wait cursor on this same line.
    WaitCursor cursor(host);

    host.SetBarRange(kEraseBar, 0, 6);
    host.SetBarPos(kEraseBar, 0);
    host.SetBarStep(kEraseBar, 1);
    host.SetErasePercentText(PercentText(0));
    host.SetStatusLine("Erasing...");

    if (!protocol::DevIAPInvalidAppInfo(host.HeldHandle())) {
        host.AppendErrorLog("DevIAPInvalidAppInfo Fail!\r\n");
        return 0;
    }
    EraseStep(host, 3, 25);

    host.SetStatusLine("Eras Finish, Wait for controller reset!");
    // Pushes the text into its label before the reset command goes out, not after it returns.
    host.Refresh();

    if (!protocol::DevMCUReset(host.HeldHandle())) {
        host.AppendErrorLog("DevMCUReset Fail!\r\n");
        return 0;
    }
    return 1;
}

namespace {

// The loader made ready and the application erased: the erase bar's last three steps.
bool PrepareLoader(StageHost& host) {
    EraseStep(host, 4, 50);
    if (host.HeldHandle() == 0) {
        host.AppendErrorLog("Device Error!\r\n");
        return false;
    }
    if (!protocol::DevQueryLoaderReady(host.HeldHandle())) {
        host.AppendErrorLog("Query Loader Ready Fail!\r\n");
        return false;
    }
    EraseStep(host, 5, 75);
    if (!protocol::DevIAPEraseFirmware(host.HeldHandle())) {
        host.AppendErrorLog("Erase Firmware Fail!\r\n");
        return false;
    }
    EraseStep(host, 6, 100);
    return true;
}

// The percentages divide by the counts only inside their loops, so an image without main
// blocks or groups never divides by zero.
bool SendMainBlocks(StageHost& host, const FirmwareImage& image, std::size_t n) {
    host.SetBarRange(kDownloadBar, 0, LastIndex(n));
    for (std::size_t i = 0; i < n; ++i) {
        host.RepaintNow();
        const Block& block = image.main_blocks[i];
        switch (SendBlock(host, block)) {
            case BlockResult::kSent:
                break;
            case BlockResult::kBadSum:
                host.MessageBox("Verify Block Fail!", kBoxCaption, kBoxOk);
                return false;
            case BlockResult::kWriteFailed:
                host.AppendErrorLog(Format("Downalod Fail: Page: %d, Block: %d, CRC: %02X\r\n",
                                           block.Page(), block.Number(), block.ComputedSum()));
                return false;
        }
        host.SetBarPos(kDownloadBar, static_cast<int>(i + 1));
        host.SetDownloadPercentText(PercentText(static_cast<int>((i + 1) * 100 / n)));
        host.Refresh();
    }
    return true;
}

bool SendGroup(StageHost& host, const ExtendedGroup& group, std::size_t g) {
    const std::size_t blocks = std::min(group.block_count, kMaxGroupBlocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const Block& block = group.blocks[b];
        switch (SendBlock(host, block)) {
            case BlockResult::kSent:
                break;
            case BlockResult::kBadSum:
                host.MessageBox("Verify Extend Block Fail!", kBoxCaption, kBoxOk);
                return false;
            case BlockResult::kWriteFailed:
                host.AppendErrorLog(
                    Format("Downalod Extend Fail: Block: %d, Page: %d, Blk: %d, CRC: %02X\r\n",
                           static_cast<int>(g), block.Page(), block.Number(), block.ComputedSum()));
                return false;
        }
    }
    return true;
}

bool SendGroups(StageHost& host, const FirmwareImage& image) {
    const std::size_t g_count = std::min(image.group_count, kMaxExtendedGroups);
    host.SetBarRange(kDownloadBar, 0, LastIndex(g_count));
    for (std::size_t g = 0; g < g_count; ++g) {
        host.SetBarPos(kDownloadBar, static_cast<int>(g));
        host.SetDownloadPercentText(PercentText(static_cast<int>((g + 1) * 100 / g_count)));
        const ExtendedGroup& group = image.groups[g];
        if (!group.valid) continue;
        host.RepaintNow();
        if (!SendGroup(host, group, g)) return false;
        host.Refresh();
    }
    return true;
}

}  // namespace

int RunDownloadStage(StageHost& host) {
    if (!PrepareLoader(host)) return 0;
    const FirmwareImage& image = host.Image();
    const std::size_t n = std::min(image.main_block_count, kMaxMainBlocks);
    if (!SendMainBlocks(host, image, n)) return 0;
    if (image.HeaderLength() == kFormat2HeaderLength && !SendGroups(host, image)) return 0;

    // Only the main blocks count, 32 bytes each, in the command's 16 bits.
    const auto length = static_cast<std::uint16_t>(n * kBlockDataSize);
    if (!protocol::DevIAPCheckImage(host.HeldHandle(), length, image.CheckWord())) {
        host.AppendErrorLog("Erase Fail!\r\n");
        return 0;
    }
    if (!protocol::DevMCUReset(host.HeldHandle())) {
        host.AppendErrorLog("MCU Reset Fail!\r\n");
        return 0;
    }
    host.ReleaseController();
    host.SetWaitSeconds(0);
    host.SetTimer(kDownloadWaitTimer, kTimerPeriodMs);
    return 1;
}

}  // namespace qtc::firmware
