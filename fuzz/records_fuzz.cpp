// The readers of records that arrive from the cloud, the agents or a stored
// file. The first byte picks a reader; the rest is JSON text, parsed as every
// reader's input is, or for the two manifest readers the text itself.
//
// A reader documented as lenient must not throw at all; a strict one may
// throw FormatError and nothing else. Where a record is written back and read
// again (caches, stores, the session link), what it writes must read back to
// the same record.

#include "fuzz_support.h"

#include "agent_kernel/codex/codex_thread_binding.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/virtual_clock.h"
#include "models/account_device.h"
#include "models/agent_approval_item.h"
#include "models/agent_turn_state.h"
#include "models/client_update_signal.h"
#include "models/cloud_storage_details.h"
#include "models/codex_runtime_manifest.h"
#include "models/codex_runtime_pointers.h"
#include "models/computer_control_run_state.h"
#include "models/message_history_page.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_message.h"
#include "models/push_session.h"
#include "models/push_wake_hint.h"
#include "models/remote_kernel_catalog.h"
#include "models/reply_rules.h"
#include "models/session_agent_profile_state.h"
#include "models/session_file_page.h"
#include "models/session_read_state.h"
#include "services/execution_host/replies/kernel_handoff_record.h"
#include "services/execution_host/worker/worker_command.h"
#include "services/execution_host/worker/worker_interrupt_request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace {

// One clock for every read that needs a time, so an input gives the same result on each run and a
// record read twice sees the same time.
const Clock &fixedClock()
{
    // Built on first use and const, so no reader can move it between inputs.
    static const VirtualClock clock;
    return clock;
}

// A strict reader's refusal gives none; any other exception escapes.
template <typename Read>
auto strictly(Read read) -> std::optional<decltype(read())>
{
    // Only FormatError is caught. Anything else leaves the fuzz entry point uncaught and ends the
    // process, which libFuzzer reports as a crash. Lenient readers are called without this
    // wrapper, so that even a FormatError from them counts as a failure.
    try {
        return read();
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

// For records with a toJson and a fromJson that takes the JSON alone. The call stands outside
// strictly, so a reader that refuses its own written output fails the run instead of passing as a
// refusal.
template <typename Record>
void readsBack(const Record &record)
{
    // Records are compared, not JSON texts: the first read may drop unknown members or fill in
    // defaults, as long as its result then survives the trip.
    fuzzCheck(Record::fromJson(record.toJson()) == record, "a written record reads back unchanged");
}

struct Reader {
    // Text readers get the input as it is; the others its parsed value.
    bool takesText;
    // A plain function pointer, so the lambdas in the table must not capture anything. Each reader
    // uses one of the two arguments and ignores the other.
    void (*read)(const Json &value, const QString &text);
};

// The position in this table is part of the input format: the first byte modulo the number of
// entries picks the reader. With 27 entries, byte 30 picks index 3, the client update signal.
// Adding, removing or moving an entry therefore sends saved inputs to other readers.
const std::array kReaders{
    Reader{false, [](const Json &value, const QString &) { readsBack(AccountDevice::fromJson(value)); }},
    Reader{false, [](const Json &value, const QString &) { (void)AgentApprovalItem::fromJson(value); }},
    Reader{false, [](const Json &value, const QString &) { readsBack(AgentTurnState::fromJson(value)); }},
    Reader{false, [](const Json &value, const QString &) { (void)ClientUpdateSignal::fromJson(value); }},
    Reader{false, [](const Json &value, const QString &) { (void)CodexRuntimeUpdateSignal::fromJson(value); }},
    Reader{false, [](const Json &value, const QString &) { (void)CloudStorageDetails::fromJson(value); }},
    Reader{false, [](const Json &value, const QString &) { readsBack(CodexRuntimeManifestFile::fromJson(value)); }},
    Reader{true,
           [](const Json &, const QString &text) {
               // A throwaway key: no fuzzed signature verifies, so this
               // covers everything up to the signature check.
               (void)strictly([&] {
                   return CodexRuntimeManifest::parseAndVerify(
                       text, QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="));
               });
           }},
    Reader{true,
           [](const Json &, const QString &text) {
               (void)strictly([&] { return CodexRuntimeManifest::restoreOfficialPackage(text); });
           }},
    Reader{false, [](const Json &value, const QString &) { readsBack(CodexRuntimePointers::fromJson(value)); }},
    Reader{false, [](const Json &value, const QString &) { (void)ComputerControlRunState::fromJson(value); }},
    Reader{false,
           [](const Json &value, const QString &) {
               (void)strictly([&] { return MessageHistoryPage::fromJson(value, fixedClock()); });
           }},
    Reader{false, [](const Json &value, const QString &) { (void)ProjectBindingProposalItem::fromJson(value); }},
    Reader{false,
           [](const Json &value, const QString &) {
               // The same fixed clock serves this read and the one after writing, so a time taken
               // from the clock could not make the two records differ.
               const auto message = strictly([&] { return PushMessage::fromJson(value, fixedClock()); });
               if (message) {
                   // A size or sequence that is not positive is not written,
                   // so it reads back as 0, which every reader takes alike.
                   PushMessage expected = *message;
                   // Only the expected copy is adjusted; the message is written as it was read. A
                   // size of -5 is thus expected back as 0, while a size of 12 must come back as
                   // 12.
                   expected.fileSize = std::max<qint64>(expected.fileSize, 0);
                   expected.serverSeq = std::max<qint64>(expected.serverSeq, 0);
                   fuzzCheck(PushMessage::tryFromJson(message->toJson(), fixedClock()) == expected,
                             "a written push message reads back unchanged");
               }
           }},
    Reader{false, [](const Json &value, const QString &) { (void)PushSession::fromJson(value); }},
    Reader{false,
           [](const Json &value, const QString &) {
               // An input without a hint is fine, but once there is one, its written form must
               // give an equal hint; reading back nothing fails the check too.
               if (const std::optional<PushWakeHint> hint = PushWakeHint::fromJson(value))
                   fuzzCheck(PushWakeHint::fromJson(hint->toJson()) == hint, "a written wake hint reads back unchanged");
           }},
    Reader{false,
           [](const Json &value, const QString &) { (void)strictly([&] { return RemoteKernelCatalog::fromJson(value); }); }},
    Reader{false, [](const Json &value, const QString &) { readsBack(ReplyRuleItem::fromJson(value)); }},
    Reader{false, [](const Json &value, const QString &) { readsBack(ReplyRules::fromJson(value)); }},
    Reader{false,
           [](const Json &value, const QString &) {
               (void)strictly([&] { return AgentProfileCatalogs::fromJson(value); });
               (void)strictly([&] { return SessionAgentProfileState::fromResponse(value); });
               (void)strictly([&] { return AccountAgentDefaultState::fromResponse(value); });
           }},
    Reader{false,
           [](const Json &value, const QString &) {
               // The input itself is not compared, only the state read from it, so whatever this
               // first read leaves out or normalises is accepted.
               const SessionAgentProfileState state = SessionAgentProfileState::fromProfileJson(value);
               fuzzCheck(SessionAgentProfileState::fromProfileJson(state.toProfileJson()) == state,
                         "a written profile reads back unchanged");
           }},
    Reader{false,
           [](const Json &value, const QString &) {
               (void)strictly([&] { return SessionFilePage::fromJson(value, fixedClock()); });
           }},
    Reader{false, [](const Json &value, const QString &) { (void)SessionReadState::fromJson(value); }},
    Reader{false,
           [](const Json &value, const QString &) {
               // The round trip runs only for an option that was accepted, and outside strictly,
               // so a FormatError on the second read is a finding.
               if (const auto option = strictly([&] { return KernelModelOption::fromJson(value); }))
                   readsBack(*option);
           }},
    Reader{false,
           [](const Json &value, const QString &) {
               // As with the model option, a refusal ends here, while an accepted binding has to
               // survive being written and read.
               if (const auto binding = strictly([&] { return CodexThreadBinding::fromJson(value); }))
                   readsBack(*binding);
           }},
    Reader{false,
           [](const Json &value, const QString &) {
               (void)strictly(
                   [&] { return KernelHandoffRecord::parse(value, QStringLiteral("session-1"), AiKernel::codex); });
           }},
    Reader{false,
           [](const Json &value, const QString &) {
               // The same document is read as both kinds of frame, so one input exercises both
               // sets of rules.
               for (const WorkerCommandFrame frame : {WorkerCommandFrame::command, WorkerCommandFrame::steer}) {
                   const auto read = WorkerCommand::fromFrame(value, frame);
                   // Any other outcome of the read is accepted as it is; only a command that would
                   // go on to be run has to meet the conditions.
                   if (const auto *command = std::get_if<WorkerCommand>(&read))
                       fuzzCheck(command->params.json().is_object() && !command->commandId.isEmpty(),
                                 "a command that is run has its id and object params");
               }
               (void)WorkerInterruptRequest::fromJson(value);
           }},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The selector byte must exist before it is read; an input of that byte alone leaves an empty
    // text.
    if (size < 1)
        return 0;
    const Reader &reader = kReaders[data[0] % kReaders.size()];
    // This is a view into the fuzzer's buffer, not a copy, so no reader may keep it beyond this
    // call.
    const QByteArray text = fuzzBytes(data + 1, size - 1);
    // Text readers branch off before the JSON parse, so text that is not valid JSON reaches them
    // too and their own parsing is tested.
    if (reader.takesText) {
        // Decoding replaces invalid UTF-8 with the replacement character, so these readers see
        // well-formed text whatever the bytes were.
        reader.read(Json(), QString::fromUtf8(text));
        return 0;
    }
    // Input that does not parse ends the run without a finding, since the record readers only take
    // parsed values.
    if (const std::optional<Json> value = json::parse(text))
        reader.read(*value, QString());
    return 0;
}
