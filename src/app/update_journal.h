// The system journal's entries of an update: one at its start, one at its end.
#pragma once

#include <string_view>
#include <vector>

#include "app/history.h"
#include "platform/journal.h"

namespace qtc::app {

// Every entry of an update carries this MESSAGE_ID, so that
// `journalctl MESSAGE_ID=e1964b91eabf4143a46798c3763fd49d` lists a machine's updates.
inline constexpr std::string_view kUpdateMessageId = "e1964b91eabf4143a46798c3763fd49d";

// The entry's fields, QTC_EVENT "start" or "end" among them; an end carries the outcome
// and, when known, the exit status.
std::vector<platform::JournalField> UpdateJournalFields(const HistoryEntry& entry, bool end);
// Its MESSAGE, for a person reading the journal.
std::string UpdateJournalMessage(const HistoryEntry& entry, bool end);

// Sends the entry to the installed journal.
void JournalUpdateStart(const HistoryEntry& entry);
void JournalUpdateEnd(const HistoryEntry& entry);

}  // namespace qtc::app
