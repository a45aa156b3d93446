// The support bundle's archive on Linux: a gzip-compressed tar made by libarchive in memory,
// then given to the file as the records are, so that a half-written archive never stands
// under the name the operator asked for.
#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>

#include "platform/archive.h"
#include "platform/file.h"

namespace qtc::platform {
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t AppendTo(archive*, void* data, const void* buffer, std::size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

bool Fail(archive* a, const std::string& path, std::string* why) {
    if (why) {
        const char* text = archive_error_string(a);
        *why = path + ": " + (text ? text : "the archive cannot be made");
    }
    return false;
}

}  // namespace

std::string_view ArchiveKind() {
    return "tar.gz";
}

bool WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                  std::string* why) {
    std::string bytes;
    const std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
    if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_open(a.get(), &bytes, nullptr, AppendTo, nullptr) != ARCHIVE_OK)
        return Fail(a.get(), path, why);
    const std::time_t now = std::time(nullptr);
    for (const auto& file : entries) {
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), file.name.c_str());
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.bytes.size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0600);
        archive_entry_set_mtime(entry.get(), now, 0);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(a.get(), file.bytes.data(), file.bytes.size()) !=
                static_cast<la_ssize_t>(file.bytes.size()))
            return Fail(a.get(), path, why);
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(a.get(), path, why);
    return ReplaceFileContents(path, bytes, why);
}

}  // namespace qtc::platform
