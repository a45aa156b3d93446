/*
 * Turns an update's history entry into entries of the system journal, one when the update starts
 * and one when it ends. Both senders build the message and the fields from the same history entry
 * and pass them to the platform's journal with a priority. The flag `end` picks the form, and only
 * an end's priority depends on the outcome.
 */
#include "app/update_journal.h"

#include <string>

#include "app/update_app.h"
#include "platform/services.h"

namespace qtc::app {
namespace {

// Syslog's priorities: a failure is an error, an update left unfinished a warning.
int EndPriority(std::string_view outcome) {
    if (outcome == "finished") return 5;
    if (outcome == "failed") return 3;
    // Takes whatever is not exactly one of the two words above, an empty outcome included.
    return 4;
}

// An entry without a place is named by its path, but only in the message: QTC_PLACE is then sent
// empty.
std::string Where(const HistoryEntry& e) {
    return e.place.empty() ? e.path : e.place;
}

}  // namespace

std::vector<platform::JournalField> UpdateJournalFields(const HistoryEntry& e, bool end) {
    std::vector<platform::JournalField> fields = {
        {"MESSAGE_ID", std::string(kUpdateMessageId)},
        {"QTC_EVENT", end ? "end" : "start"},
        {"QTC_RUN", e.run},
        {"QTC_PLACE", e.place},
        {"QTC_PATH", e.path},
        {"QTC_VERSION_BEFORE", e.version_before},
        {"QTC_BUILT_IN_VERSION", std::string(kBuiltInVersion)},
        {"QTC_PROGRAM_VERSION", e.program_version},
        {"QTC_IMAGE_SHA256", e.image_sha256},
        {"QTC_EMULATED", e.emulated ? "1" : "0"},
    };
    // A controller without a serial number gets no field, as journalctl's matches expect.
    if (e.serial) fields.push_back({"QTC_SERIAL", *e.serial});
    if (!end) return fields;
    fields.push_back({"QTC_VERSION_AFTER", e.version_after});
    fields.push_back({"QTC_OUTCOME", e.outcome});
    // Tests whether a status is known, not its value: a status of 0 is still sent, as "0".
    if (e.exit_status) fields.push_back({"QTC_EXIT_STATUS", std::to_string(*e.exit_status)});
    return fields;
}

std::string UpdateJournalMessage(const HistoryEntry& e, bool end) {
    std::string text = "Firmware update of the controller at " + Where(e);
    if (!end) return text + " started: " + e.version_before + " to " + std::string(kBuiltInVersion);
    // A failure from 1.200 with no version after it and status 3 reads "failed: 1.200 -> none (in
    // its boot loader) (exit status 3)".
    text += " " + e.outcome + ": " + e.version_before + " -> " +
            (e.version_after.empty() ? std::string("none (in its boot loader)") : e.version_after);
    if (e.exit_status) text += " (exit status " + std::to_string(*e.exit_status) + ")";
    return text;
}

void JournalUpdateStart(const HistoryEntry& e) {
    platform::Current().journal->Send(UpdateJournalMessage(e, false), 6,
                                      UpdateJournalFields(e, false));
}

void JournalUpdateEnd(const HistoryEntry& e) {
    platform::Current().journal->Send(UpdateJournalMessage(e, true), EndPriority(e.outcome),
                                      UpdateJournalFields(e, true));
}

}  // namespace qtc::app
