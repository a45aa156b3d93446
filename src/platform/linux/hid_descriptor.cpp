/*
 * Turns the raw bytes of a report descriptor into top-level collections with their usage, report
 * IDs and report lengths. A single pass splits the bytes into items and hands them to a state
 * machine, where global items persist, usages last until the next main item, and main items add
 * their bits to the report they belong to. Bits are kept per report kind and ID, and each ID is
 * tied to one collection, so lengths can be settled only once the input is used up. A rule broken
 * on the way ends the parse without a result. The lookup functions at the end work on the finished
 * result alone.
 */
#include "platform/linux/hid_descriptor.h"

#include <algorithm>
#include <array>

namespace qtc::platform::hid {
namespace {

constexpr std::size_t kMaxPushDepth = 16;
// The length, report ID byte included, must fit the 16-bit caps fields.
constexpr std::uint64_t kMaxReportBits = (std::uint64_t{0xFFFF} - 1) * 8;
// Marks a report ID that no collection has claimed; as the largest size_t it cannot collide with a
// real index.
constexpr std::size_t kNoCollection = static_cast<std::size_t>(-1);
// Must be tested before the short-item decoding, which would read its low bits as a two-byte size.
constexpr std::uint8_t kLongItemPrefix = 0xFE;

enum Kind : std::size_t { kInput, kOutput, kFeature, kKinds };

// Item prefixes with the size bits masked off.
enum Tag : std::uint8_t {
    kTagInput = 0x80,
    kTagOutput = 0x90,
    kTagCollection = 0xA0,
    kTagFeature = 0xB0,
    kTagEndCollection = 0xC0,
    kTagUsagePage = 0x04,
    kTagReportSize = 0x74,
    kTagReportId = 0x84,
    kTagReportCount = 0x94,
    kTagPush = 0xA4,
    kTagPop = 0xB4,
    kTagUsage = 0x08,
};

// The state that Push saves and Pop restores as a whole, the report ID included.
struct Globals {
    std::uint16_t usage_page = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint8_t report_id = 0;
};

class Parser {
  public:
    std::optional<DescriptorInfo> Run(std::span<const std::uint8_t> d) {
        std::size_t pos = 0;
        while (pos < d.size()) {
            const std::uint8_t prefix = d[pos];
            const std::size_t left = d.size() - pos - 1;
            if (prefix == kLongItemPrefix) {
                // Long items carry nothing that matters here; only their size is read.
                if (left < 2 || left - 2 < d[pos + 1]) return std::nullopt;
                // Three bytes of header (prefix, data size, long tag) plus the data: with a size
                // byte of 2 the next item starts 5 bytes on.
                pos += 3 + std::size_t{d[pos + 1]};
                continue;
            }
            std::size_t size = prefix & 0x03;
            // The two size bits encode 0, 1, 2 or 4 data bytes; there is no three-byte item.
            if (size == 3) size = 4;
            if (left < size) return std::nullopt;
            std::uint32_t data = 0;
            for (std::size_t i = 0; i < size; ++i) {
                // Data is little-endian: bytes 34 12 give 0x1234. An item without data yields 0.
                data |= std::uint32_t{d[pos + 1 + i]} << (8 * i);
            }
            pos += 1 + size;
            if (!Item(static_cast<std::uint8_t>(prefix & 0xFC), data, size)) return std::nullopt;
        }
        return Finish();
    }

  private:
    bool Item(std::uint8_t tag, std::uint32_t data, std::size_t size) {
        switch (tag) {
            case kTagInput:
                return Main(kInput);
            case kTagOutput:
                return Main(kOutput);
            case kTagFeature:
                return Main(kFeature);
            case kTagCollection:
                // Only the outermost collection gets an entry; nested ones merely deepen the
                // level, and their reports count towards it. This has to precede ClearLocals(), as
                // it reads the pending usage.
                if (depth_ == 0) OpenTopLevel();
                ++depth_;
                ClearLocals();
                return true;
            case kTagEndCollection:
                if (depth_ == 0) return false;
                --depth_;
                ClearLocals();
                return true;
            case kTagUsagePage:
                globals_.usage_page = static_cast<std::uint16_t>(data);
                return true;
            case kTagReportSize:
                globals_.report_size = data;
                return true;
            case kTagReportCount:
                globals_.report_count = data;
                return true;
            case kTagReportId:
                if (data == 0 || data > 0xFF) return false;
                globals_.report_id = static_cast<std::uint8_t>(data);
                uses_report_ids_ = true;
                return true;
            case kTagPush:
                if (stack_size_ == stack_.size()) return false;
                stack_[stack_size_++] = globals_;
                return true;
            case kTagPop:
                if (stack_size_ == 0) return false;
                globals_ = stack_[--stack_size_];
                return true;
            case kTagUsage:
                if (!has_usage_) {
                    // A collection takes the first usage given for it.
                    has_usage_ = true;
                    usage_ = data;
                    usage_extended_ = size == 4;
                }
                return true;
            default:
                return true;  // items that do not bear on report lengths
        }
    }

    void OpenTopLevel() {
        CollectionInfo c;
        if (has_usage_ && usage_extended_) {
            // A four-byte usage carries its own page in the upper half: 0xFF000001 means page
            // 0xFF00, usage 1. Shorter ones take the current global page.
            c.usage_page = static_cast<std::uint16_t>(usage_ >> 16);
        } else {
            c.usage_page = globals_.usage_page;
        }
        c.usage = has_usage_ ? static_cast<std::uint16_t>(usage_) : 0;
        current_ = collections_.size();
        collections_.push_back(std::move(c));
    }

    bool Main(Kind kind) {
        // Usages given for a report's fields must not leak into a collection opened later.
        ClearLocals();
        // Reports outside every collection belong to no interface.
        if (depth_ == 0) return false;
        // Both factors can be full 32-bit values, so the product is taken in 64 bits, where it
        // cannot wrap.
        const std::uint64_t bits = std::uint64_t{globals_.report_size} * globals_.report_count;
        if (bits > kMaxReportBits) return false;
        const std::uint8_t id = globals_.report_id;
        if (owner_[id] == kNoCollection) {
            owner_[id] = current_;
        } else if (owner_[id] != current_) {
            // Reports of one ID must reach one interface.
            return false;
        }
        // Can be judged only in Finish(), since a Report ID item may still follow, and a Pop can
        // bring ID 0 back after one.
        if (id == 0) unnumbered_ = true;
        // Several main items may build up one report. The total was within the limit before this
        // addition and so is the addend, so the sum cannot overflow.
        std::uint64_t& total = bits_[kind][id];
        total += bits;
        if (total > kMaxReportBits) return false;
        // Kept apart from the bit count because a declared report of zero bits still has a length
        // of 1.
        declared_[kind][id] = true;
        return true;
    }

    void ClearLocals() { has_usage_ = false; }

    std::optional<DescriptorInfo> Finish() {
        if (depth_ != 0) return std::nullopt;
        // With report IDs in use every report starts with one; an ID-less report is
        // unreadable.
        if (uses_report_ids_ && unnumbered_) return std::nullopt;
        // Ascending order leaves report_ids sorted, which the binary search in
        // CollectionOfReportId relies on.
        for (std::size_t id = 0; id < owner_.size(); ++id) {
            if (owner_[id] == kNoCollection) continue;
            CollectionInfo& c = collections_[owner_[id]];
            if (id != 0) c.report_ids.push_back(static_cast<std::uint8_t>(id));
            std::uint16_t* lengths[kKinds] = {&c.input_report_length, &c.output_report_length,
                                              &c.feature_report_length};
            for (std::size_t kind = 0; kind < kKinds; ++kind) {
                if (!declared_[kind][id]) continue;
                // Rounds up to whole bytes and adds the ID byte: 12 bits give 2 + 1 = 3. The limit
                // of 524272 bits gives exactly 65535, so the cast loses nothing.
                const auto length = static_cast<std::uint16_t>((bits_[kind][id] + 7) / 8 + 1);
                *lengths[kind] = std::max(*lengths[kind], length);
            }
        }
        DescriptorInfo info;
        info.uses_report_ids = uses_report_ids_;
        info.collections = std::move(collections_);
        return info;
    }

    Globals globals_;
    std::array<Globals, kMaxPushDepth> stack_{};
    std::size_t stack_size_ = 0;
    bool has_usage_ = false;
    bool usage_extended_ = false;
    std::uint32_t usage_ = 0;
    std::size_t depth_ = 0;
    // Index of the latest top-level collection; meaningful to Main() only while depth_ is above 0.
    std::size_t current_ = kNoCollection;
    bool uses_report_ids_ = false;
    bool unnumbered_ = false;
    // Moved out by Finish(), so a Parser serves for one run.
    std::vector<CollectionInfo> collections_;
    // Holds indexes rather than pointers, as collections_ may reallocate while it grows.
    std::array<std::size_t, 256> owner_ = MakeOwners();
    std::uint64_t bits_[kKinds][256] = {};
    bool declared_[kKinds][256] = {};

    static std::array<std::size_t, 256> MakeOwners() {
        std::array<std::size_t, 256> owners;
        owners.fill(kNoCollection);
        return owners;
    }
};

}  // namespace

std::optional<DescriptorInfo> ParseReportDescriptor(std::span<const std::uint8_t> descriptor) {
    return Parser().Run(descriptor);
}

// Without report IDs, all reports share ID 0 and hence one owner, so the first collection with a
// nonzero length is the only one.
std::optional<std::size_t> CollectionOfReportId(const DescriptorInfo& info, std::uint8_t id) {
    for (std::size_t i = 0; i < info.collections.size(); ++i) {
        const CollectionInfo& c = info.collections[i];
        if (info.uses_report_ids) {
            if (std::binary_search(c.report_ids.begin(), c.report_ids.end(), id)) return i;
        } else if (c.input_report_length != 0 || c.output_report_length != 0 ||
                   c.feature_report_length != 0) {
            return i;
        }
    }
    return std::nullopt;
}

std::uint16_t LargestInputReportLength(const DescriptorInfo& info) {
    std::uint16_t largest = 0;
    for (const CollectionInfo& c : info.collections) {
        largest = std::max(largest, c.input_report_length);
    }
    return largest;
}

}  // namespace qtc::platform::hid
