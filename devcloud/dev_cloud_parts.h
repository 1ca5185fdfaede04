#pragma once

// The parts of the development cloud, one per route family. Internal to
// devcloud/; each part mounts its own routes on the core's servers.

#include "devcloud/dev_cloud_core.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The one skill of the fixed marketplace; a turn that names it gets its
// instruction file as a skill material.
inline constexpr const char *kSampleSkillId = "skill_devcloud_sample";
// The marketplace's computer-control skill, whose component a desktop
// installs when the skill is added and runs a computer-control run with.
inline constexpr const char *kComputerControlSkillId = "skill_kelvra_computer-control";

class FakeModelServer;
class FakeWebSocketEndpoint;

namespace devcloud {

class Sync;
class Admin;

// Sign-in and tokens, registration by invite code, devices and the tickets
// of the session link.
class Accounts {
public:
    Accounts(Core &core, Sync &sync);
    void mount();
    // Makes the account (and the invite code) when missing; fills in the
    // password and code that are in force.
    void ensureDevelopmentAccount(const QString &email, QString &password, QString &inviteCode);

    struct Ticket {
        QString email;
        QString sessionId;
    };
    // The ticket's account and session; a ticket is good once, for a minute.
    std::optional<Ticket> takeTicket(const QString &ticket);

private:
    FakeResponse login(const FakeRequest &request);
    FakeResponse registerAccount(const FakeRequest &request);
    FakeResponse refresh(const FakeRequest &request);
    FakeResponse logout(const FakeRequest &request);
    FakeResponse deletionRequest(const FakeRequest &request);
    FakeResponse wsTicket(const FakeRequest &request);
    FakeResponse registerDevice(const FakeRequest &request);
    FakeResponse listDevices(const FakeRequest &request);
    FakeResponse revokeDevice(const FakeRequest &request);

    void createAccount(const QString &email, const QString &password);
    bool passwordMatches(const QString &email, const QString &password) const;
    // The answer of an accepted sign-in, with a new token pair for the
    // device (a new device id when the given one is revoked or blank).
    FakeResponse signedIn(const QString &email, QString deviceId, const Json &body);
    bool isRevoked(const QString &email, const QString &deviceId) const;
    void touchDevice(const QString &email, const QString &deviceId, const Json &body);

    Core &m_core;
    Sync &m_sync;
    struct HeldTicket {
        Ticket ticket;
        qint64 expiresAt = 0;
    };
    QHash<QString, HeldTicket> m_tickets;
};

// The account's timeline as sync events, and the account-sync routes:
// pulls with long polls, acknowledgements, snapshots.
class Sync {
public:
    explicit Sync(Core &core);
    void mount();

    // Appends one event to the account's stream and wakes its held pulls.
    // The entity's revision counts up from 1 per entity.
    qint64 append(const QString &email, const QString &type, const QString &entityId, const QString &sessionId,
                  const Json &payload);
    qint64 headSeq(const QString &email) const;
    // Answers the held pulls of every account with what they wait for.
    void releaseAll();

private:
    struct HeldPull {
        FakeResponder responder;
        qint64 since = 0;
        int limit = 200;
        qint64 maxBytes = 0;
        std::shared_ptr<QTimer> timer;
    };

    void pull(const FakeRequest &request, FakeResponder responder);
    FakeResponse acknowledge(const FakeRequest &request);
    FakeResponse snapshot(const FakeRequest &request);
    FakeResponse snapshotPage(const FakeRequest &request);
    // The batch after `since` (at most `limit` events and about `maxBytes`).
    Json batchAfter(const QString &email, qint64 since, int limit, qint64 maxBytes) const;
    // The batch telling a client with an unknown cursor to take a snapshot.
    Json resetBatch(const QString &email) const;
    void release(const QString &email);
    // The newest event of every entity up to the sequence, in order.
    std::vector<Json> snapshotEntities(const QString &email, qint64 throughSeq) const;

    Core &m_core;
    std::map<QString, std::vector<HeldPull>> m_held;
};

// The two WebSocket endpoints, on every server: the session link "/ws"
// (opened with a ticket) and the worker link "/ws/worker" (opened with the
// account's bearer token by a registered worker).
class Links {
public:
    explicit Links(Core &core);
    ~Links();
    void mount(Accounts &accounts);

    void sendToSession(const QString &email, const QString &sessionId, const Json &frame);
    bool sendToWorker(const QString &workerId, const Json &frame);
    bool isWorkerOnline(const QString &workerId) const;
    // Which opening of the worker's link is the open one (later ones count
    // higher); 0 when it is offline.
    qint64 workerLinkOpening(const QString &workerId) const;
    // The account's workers with an open link, the latest connected first.
    QStringList onlineWorkers(const QString &email) const;
    // Closes the worker's links opened for that account (a worker another
    // account took over).
    void closeWorkerLinks(const QString &workerId, const QString &email);

    struct WorkerListener {
        std::function<void(const QString &workerId, const Json &frame)> frame;
        std::function<void(const QString &workerId)> closed;
    };
    void setWorkerListener(WorkerListener listener);

private:
    struct Connection {
        std::size_t server = 0;
        int index = 0;
        QString email;
        QString key; // the session id of a session link, the worker id of a worker link
        qint64 openedAt = 0;
        bool open = false;
    };

    int sessionHandshake(std::size_t server, const FakeRequest &handshake, Accounts &accounts);
    int workerHandshake(std::size_t server, const FakeRequest &handshake);
    void workerText(std::size_t server, int index, const QByteArray &text);

    Core &m_core;
    std::vector<std::unique_ptr<FakeWebSocketEndpoint>> m_sessionEndpoints;
    std::vector<std::unique_ptr<FakeWebSocketEndpoint>> m_workerEndpoints;
    // By server, then by connection index.
    std::vector<std::map<int, Connection>> m_sessionLinks;
    std::vector<std::map<int, Connection>> m_workerLinks;
    WorkerListener m_workerListener;
    qint64 m_openCount = 0;
};

// Sessions and their messages, read marks, projects, agent profiles and
// the message page route.
class Sessions {
public:
    Sessions(Core &core, Sync &sync, Links &links);
    void mount();

    // The session, made (with a session event) when the account has none of
    // that id.
    void ensureSession(const QString &email, const QString &sessionId, const QString &title = {});
    bool exists(const QString &email, const QString &sessionId) const;
    // The account's session document; none when it has no such session.
    std::optional<Json> session(const QString &email, const QString &sessionId) const;

    struct NewMessage {
        QString sessionId;
        QString sender; // "user", "assistant", or "pc" for the desktop agent's spoken reply
        QString content;
        QString clientMessageId;
        QString clientTurnId;
        QString turnId;
        QString msgType = QStringLiteral("text");
        QString status = QStringLiteral("committed");
        QString fileId;
        Json metadata = Json::object();
    };
    struct StoredMessage {
        QString messageId;
        qint64 messageSeq = 0;
    };
    // Stores the message under the next sequence of its session and appends
    // its event (and the session's) to the account's stream.
    StoredMessage appendMessage(const QString &email, const NewMessage &message);
    // An edit of the session's user message `messageId` (its cloud id, or
    // the client's id it was sent under): that message and every later one
    // of the session are deleted, each with its "message.deleted" event.
    // Gives the transcript before it, oldest first, as the entries of a
    // reply's "edited_context" ({role: "user" | "assistant", content}); none
    // when the session holds no such message.
    std::optional<Json> replaceFrom(const QString &email, const QString &sessionId, const QString &messageId);

    // The agent profile of a session, or of the account ("default"); one of
    // revision 0 when none was saved.
    Json profile(const QString &email, const QString &scope) const;

    // Marks the account's session deleted (with its event); false when the
    // account has no such session.
    bool markDeleted(const QString &email, const QString &sessionId);
    // Archives, or restores, every session of a conversation project.
    void archiveProjectSessions(const QString &email, const QString &projectId, bool archived);
    // Whether the account's session is bound to the cloud project and not
    // assigned to a worker of the account: its turns run on the account's
    // cloud machine.
    bool isCloudBound(const QString &email, const QString &sessionId) const;
    // Sets these members of the session's document (with its event); false
    // when the account has no such session.
    bool updateFields(const QString &email, const QString &sessionId, const Json &fields);
    // Where the session's commands run, as a worker reads it from a
    // command's parameters: its binding type ("none" when unbound) and the
    // bound folder, project ids, cloud workspace (a cloud project's is the
    // account's one) and conversation project that it names.
    Json bindingParams(const QString &email, const QString &sessionId) const;
    // GET /api/messages: a page of the session's stored messages.
    FakeResponse messages(const FakeRequest &request);

private:
    FakeResponse listSessions(const FakeRequest &request);
    FakeResponse createSession(const FakeRequest &request);
    FakeResponse updateMeta(const FakeRequest &request);
    FakeResponse archive(const FakeRequest &request);
    FakeResponse setProject(const FakeRequest &request);
    FakeResponse deleteSession(const FakeRequest &request);
    FakeResponse markRead(const FakeRequest &request);
    FakeResponse markProjectRead(const FakeRequest &request);
    FakeResponse files(const FakeRequest &request);
    FakeResponse getProfile(const FakeRequest &request);
    FakeResponse putProfile(const FakeRequest &request);
    FakeResponse listProjects(const FakeRequest &request);
    FakeResponse createProject(const FakeRequest &request);
    FakeResponse updateProject(const FakeRequest &request);
    FakeResponse projectSession(const FakeRequest &request);

    // Stores the document and appends its "session.upsert" (or
    // "session.deleted") event.
    void saveSession(const QString &email, Json document, bool deleted = false);
    // Marks the session read through the given sequence (at most its latest
    // reply) and appends the "read_state.upsert" event; gives the state.
    Json markSessionRead(const QString &email, const QString &sessionId, qint64 readThroughSeq);
    // The kernel catalogues of the account's workers, by profile source.
    Json catalogs(const QString &email) const;

    Core &m_core;
    Sync &m_sync;
    Links &m_links;
};

// Uploads: the account-sync attachments and the chat files' resumable
// upload, with their downloads.
class Uploads {
public:
    Uploads(Core &core, Sync &sync, Sessions &sessions);
    void mount();

    // A file an agent sends into a session's chat.
    struct AgentFile {
        QString sessionId;
        QString fileName;
        QByteArray bytes;
        QString caption;
        // Who sent it, as the worker names itself in its upload.
        QString sender;
        QString commandId;
        // The conversation the file message belongs to.
        QString turnId;
    };
    // Stores the file, downloadable at once, and its file message; gives the
    // file id.
    QString storeAgentFile(const QString &email, const AgentFile &file);
    // The staged attachments a user's message carries, each kept as a file
    // message of its own right after it (same sender and turn), whose
    // attachment record names that message.
    void attachToMessage(const QString &email, const Sessions::NewMessage &carrier, const Json &attachmentIds);

private:
    FakeResponse initAttachment(const FakeRequest &request);
    FakeResponse putChunk(const FakeRequest &request);
    FakeResponse completeAttachment(const FakeRequest &request);
    FakeResponse cancelAttachment(const FakeRequest &request);
    FakeResponse download(const FakeRequest &request);
    // Tells the account's devices, as the cloud's sync does, that a chat
    // file's message carries the file: its attachment record.
    void announceChatFile(const QString &email, const QString &fileId, const QString &sessionId,
                          const QString &messageId, const QString &fileName, qint64 byteSize, const QString &sha256,
                          const QString &caption);
    // A chat image's thumbnail: the image itself; other files have none.
    FakeResponse thumbnail(const FakeRequest &request);
    FakeResponse createFile(const FakeRequest &request);
    FakeResponse completeFile(const FakeRequest &request);
    // The worker's side: a staged attachment or a chat file fetched for a
    // command it holds, and a file it sends into the command's chat.
    FakeResponse workerFileDownload(const FakeRequest &request);
    FakeResponse workerFileUpload(const FakeRequest &request);
    // Empty when the account's command is held by that worker under that
    // lease, else the refusal.
    std::optional<FakeResponse> refuseWorkerCommand(const QString &email, const QString &commandId,
                                                    const QString &workerId, const QString &leaseToken) const;

    // The upload's bytes in chunk order, or none while a chunk is missing.
    std::optional<QByteArray> assembled(const QString &uploadId, qint64 chunkSize, qint64 byteSize) const;
    QList<qint64> missingChunks(const QString &uploadId, qint64 chunkSize, qint64 byteSize) const;

    Core &m_core;
    Sync &m_sync;
    Sessions &m_sessions;
};

// The turn path: turns and inputs from the account outbox and commands from
// the reliable outbox, dispatched to the account's worker over its link with
// leases and assignment generations; acknowledgements, interrupts,
// approvals, receipts and finalizations coming back; agent events pushed to
// the session links.
class Turns {
public:
    Turns(Core &core, Sync &sync, Sessions &sessions, Uploads &uploads, Links &links);
    void mount();
    // Every dispatched command still unacknowledged is dispatched again at
    // once with a new lease, as if its lease had run out.
    void expireLeases();
    // Publishes a skill's local component: the archive under "/dl/" and its
    // manifest in the skill materials of every command naming the skill.
    FakeResponse publishComponent(const FakeRequest &request);
    // The same from within the cloud; gives the manifest.
    Json publishComponent(const QString &skillId, const QString &componentId, const QString &version,
                          const QString &platform, const QString &entrypoint, const QByteArray &archive);
    // The published component manifest of the skill, if it has one.
    std::optional<Json> componentOf(const QString &skillId) const;
    // POST /api/push: live output to the session's links.
    FakeResponse push(const FakeRequest &request);
    // Told of every "reply" command with "voice_mode" true: the account,
    // session, command id and text.
    using VoiceReplyListener =
        std::function<void(const QString &email, const QString &sessionId, const QString &commandId, const QString &text)>;
    void setVoiceReplyListener(VoiceReplyListener listener) { m_voiceReplyListener = std::move(listener); }

    // A command that runs on the account's cloud machine instead of a
    // worker: a "reply" (not a spoken one) of a session bound to the cloud
    // project and assigned to no worker, or a "cloud_recovery".
    struct CloudWork {
        QString email;
        QString sessionId;
        QString commandId;
        QString turnId;
        QString command;
        Json params;
    };
    // Told of each such command when it starts running; it ends the command
    // with finishCloudCommand.
    using CloudWorkListener = std::function<void(const CloudWork &work)>;
    void setCloudWorkListener(CloudWorkListener listener) { m_cloudWorkListener = std::move(listener); }
    // Ends a running command of the cloud machine ("executed", "failed" or
    // "cancelled") with its result, and its turn with it; false when the
    // command no longer runs.
    bool finishCloudCommand(const QString &email, const QString &commandId, const QString &status,
                            const QString &result, const QString &finalMessageId = {});
    bool isCloudCommandRunning(const QString &commandId) const;
    // Asks the session's user to approve a step of a command running on the
    // cloud machine: a pending approval on the session's links, the turn
    // waiting for the user. The decision ("approved" or "rejected") goes to
    // the cloud approval listener.
    void requestCloudApproval(const CloudWork &work, const QString &title, const QString &detail);
    using CloudApprovalListener = std::function<void(const QString &commandId, const QString &decision)>;
    void setCloudApprovalListener(CloudApprovalListener listener) { m_cloudApprovalListener = std::move(listener); }
    // The project-binding proposals the account's workers sent, oldest
    // first (kept in memory).
    Json bindingProposals(const QString &email) const;
    // Keeps a worker's proposal to bind a session to a folder ("session_id",
    // "project_name", "project_path", "candidate_id", "path_fingerprint" of
    // the fields) and sends it to the session's links; gives it as kept.
    Json proposeBinding(const QString &email, const QString &workerId, const Json &fields);
    // The account's turns running on its cloud machine: their command ids,
    // oldest first.
    QStringList runningCloudCommands(const QString &email) const;

private:
    FakeResponse createTurn(const FakeRequest &request);
    FakeResponse createInput(const FakeRequest &request);
    FakeResponse postCommand(const FakeRequest &request);
    FakeResponse commandStatus(const FakeRequest &request);
    FakeResponse interrupt(const FakeRequest &request);
    FakeResponse registerWorker(const FakeRequest &request);
    FakeResponse kernelCatalog(const FakeRequest &request);
    FakeResponse listKernelCatalogs(const FakeRequest &request);
    FakeResponse finalize(const FakeRequest &request);
    FakeResponse commandResult(const FakeRequest &request);
    // The skill materials of a command: an instruction file for each known
    // skill among the turn's "skill_ids".
    FakeResponse materializeSkills(const FakeRequest &request);
    FakeResponse createApproval(const FakeRequest &request);
    FakeResponse listApprovals(const FakeRequest &request);
    FakeResponse decideApproval(const FakeRequest &request);
    // Stores a pending approval of the command, tells the session's links
    // and sets its turn waiting for the user; gives the approval as sent.
    Json openApproval(const QString &email, const QString &sessionId, const QString &workerId,
                      const QString &commandId, const QString &turnId, const Json &request);
    // A worker's proposal to bind a session to a project folder: kept, and
    // sent to the session's links for the user to confirm.
    FakeResponse createBindingProposal(const FakeRequest &request);
    // GET /api/sessions/<id>/binding-proposals: the session's pending ones.
    FakeResponse listBindingProposals(const FakeRequest &request);
    // The user's answer to a pending proposal ("accepted" or "declined"),
    // told to the session's links as "project_binding_resolved".
    FakeResponse decideBindingProposal(const FakeRequest &request);
    FakeResponse contextRecovery(const FakeRequest &request);

    void workerFrame(const QString &workerId, const Json &frame);

    struct TurnRequest {
        QString sessionId;
        QString clientTurnId;
        QString text;
        Json attachmentIds = Json::array();
        QString kernelType;
        QString modelSource;
        QString modelId;
        QString reasoningEffort;
        QString clientMessageId;
        Json skillIds = Json::array();
        // A reply the agent speaks in a voice call.
        bool voiceMode = false;
        // The user message this one replaces, with everything after it.
        QString editedFromMessageId;
    };
    // A new turn's or input's body.
    static TurnRequest turnRequestFrom(const Json &body, const QString &sessionId, const QString &clientTurnId);
    // The turn of the client's id, made with its user message when new.
    // Gives the turn id and whether it was new.
    std::pair<QString, bool> startTurn(const QString &email, const TurnRequest &request);
    // Dispatches what waits: the next queued turn of every idle session and
    // every queued command, to the account's online worker.
    void pump(const QString &email);
    // Starts what waits for the cloud machine (see CloudWork).
    void handOverCloudWork(const QString &email);
    bool isCloudWork(const QString &email, const QString &sessionId, const QString &command, const Json &params) const;
    // Whether the session's oldest queued reply is this command and no other
    // turn of the session holds it.
    bool isNextReply(const QString &email, const QString &sessionId, const QString &turnId,
                     const QString &commandId) const;
    // Sends the command to the worker with a new lease; the generation
    // rises when the command moves to another worker.
    void dispatch(const QString &commandId, const QString &workerId);
    // The worker for the account's next command, or empty.
    QString workerFor(const QString &email) const;
    // Sets the turn's state (and the fields given), appends its event and
    // tells the session links.
    void setTurnState(const QString &email, const QString &turnId, const QString &state,
                      const Json &fields = Json::object());
    Json turnDocument(const QString &email, const QString &turnId) const;
    // The session's turn that holds it (dispatched or running), or empty.
    QString activeTurn(const QString &email, const QString &sessionId) const;
    void armLease(const QString &commandId);
    void leaseExpired(const QString &commandId);
    // The account's queued replies wait at most the worker wait limit for a
    // worker to come online; then their turns fail with the reason.
    void armWorkerWaits(const QString &email);
    void workerWaitEnded(const QString &commandId);
    // The worker now works for another account: what it held or was meant
    // to run for the previous one fails, and its catalogues go.
    void handOverWorker(const QString &previousEmail, const QString &workerId);
    // Ends a command that will not run, and its turn, with the reason.
    void failCommand(const QString &commandId, const QString &reason);

    Core &m_core;
    Sync &m_sync;
    Sessions &m_sessions;
    Uploads &m_uploads;
    Links &m_links;
    QHash<QString, std::shared_ptr<QTimer>> m_leaseTimers;
    QHash<QString, std::shared_ptr<QTimer>> m_workerWaits;
    // The link opening each command was last sent over.
    QHash<QString, qint64> m_sentOnOpening;
    // The published component manifest of each skill id.
    QHash<QString, Json> m_components;
    VoiceReplyListener m_voiceReplyListener;
    CloudWorkListener m_cloudWorkListener;
    CloudApprovalListener m_cloudApprovalListener;
    // Each proposal with its account.
    QList<std::pair<QString, Json>> m_bindingProposals;
};

// The account's cloud machine, simulated: it takes the turns of sessions
// bound to the cloud project and the cloud recovery requests. Taking a
// turn assigns the session to the machine ("cloud_vm", the account's cloud
// workspace); a scripted agent then follows the turn's instructions the
// way an agent would: it writes the file the prompt names with the marker
// the prompt gives, sends it into the chat with the prompt's caption, and
// replies with the prompt's reply marker (both under the command id as
// their conversation). It publishes a signed-in Codex catalogue for the
// account. Deterministic and prompt: the agent acts on the next turn of the
// event loop.
//
// Fault switches with the method "VM": "VM /cloud-vm/reply" and
// "VM /cloud-vm/recovery" ("fail[:STATUS]": the agent's run stops with a
// "stream_error" message, the recovery fails; "delay:MS": it acts after
// that long; "drop": it never answers, the turn stays running;
// "malformed": the file it writes lacks the marker).
class CloudMachines {
public:
    CloudMachines(Core &core, Sessions &sessions, Uploads &uploads, Turns &turns);
    ~CloudMachines();
    void mount();

    // The catalogue the machine's Codex publishes: signed in, one default
    // model.
    static Json codexCatalog();
    // The account's machine and workspace, fixed per account.
    static QString machineId(const QString &email);
    static QString workspaceId(const QString &email);

private:
    void take(const Turns::CloudWork &work);
    void runTurn(const Turns::CloudWork &work, std::optional<FakeFault> fault);
    // The turn's work after any approval: its file and its reply.
    void completeTurn(const Turns::CloudWork &work, std::optional<FakeFault> fault);
    void decided(const QString &commandId, const QString &decision);
    // The agent's reply under the command, which then ends "executed".
    void replyAndFinish(const Turns::CloudWork &work, const QString &text);
    void runRecovery(const Turns::CloudWork &work, std::optional<FakeFault> fault);

    Core &m_core;
    Sessions &m_sessions;
    Uploads &m_uploads;
    Turns &m_turns;
    // The owner of the pending runs' timers: they go with the machine.
    std::unique_ptr<QObject> m_timers;
    // Turns waiting for the user's approval of a step, by command id.
    struct WaitingTurn {
        Turns::CloudWork work;
        std::optional<FakeFault> fault;
        QString step;
    };
    std::map<QString, WaitingTurn> m_waiting;
};

// Computer-control runs: the desktop broker's state reports make and move a
// run (kept in memory: a run does not outlive the cloud's process), the
// account reads its active run, and a user's action from any device goes to
// the run's worker over its link. Every change of a run goes to the links of
// its session.
class ComputerControl {
public:
    ComputerControl(Core &core, Links &links);
    void mount();

private:
    struct Run {
        QString id;
        QString email;
        QString sessionId;
        QString commandId;
        QString workerId;
        QString status;
        QString detail;
        qint64 stateSeq = 0;
    };
    static Json runJson(const Run &run);
    FakeResponse reportState(const FakeRequest &request);
    FakeResponse current(const FakeRequest &request);
    FakeResponse action(const FakeRequest &request);

    Core &m_core;
    Links &m_links;
    // By command id.
    QHash<QString, Run> m_runs;
};

// The voice stream "/api/voice/stream" on every server, standing in for the
// cloud's speech work with a script that keeps to the wire: "call.ready" and
// "asr.ready" on connect; after speech (PCM with a non-zero sample) and half
// a second of silence, "transcript.partial" and "transcript.final" with the
// configured text; when the session's agent speaks (a voice-mode "reply"
// command, or the admin route), "assistant.audio.prepare", and after the
// client's "assistant.audio.ready" "assistant.audio.started", PCM frames and
// "assistant.audio.done". Every call and what its client sent is kept for
// the admin state route.
class Voice {
public:
    Voice(Core &core, Sessions &sessions);
    ~Voice();
    void mount(Admin &admin, Turns &turns);

private:
    struct Call {
        std::size_t server = 0;
        int index = 0;
        QString email;
        QString sessionId;
        QString audioMode;
        bool open = false;
        int closeCode = 0;
        Json controlFrames = Json::array();
        qint64 pcmFrames = 0;
        // Received PCM frames by their size in bytes.
        std::map<qint64, qint64> pcmSizes;
        bool inSpeech = false;
        qint64 silentBytes = 0;
        int utterances = 0;
        // The spoken answer waiting for the client's "assistant.audio.ready".
        QString pendingMessageId;
        int pendingFrames = 0;
        QString pendingCommandId;
        QString pendingText;
    };

    int handshake(std::size_t server, const FakeRequest &request);
    void opened(std::size_t server, int index);
    void text(std::size_t server, int index, const QByteArray &text);
    void binary(std::size_t server, int index, const QByteArray &bytes);
    void closed(std::size_t server, int index);
    Call *find(std::size_t server, int index);
    // The latest open call of the session (of any session when empty).
    Call *latestOpen(const QString &sessionId, const QString &email = {});
    void send(const Call &call, const Json &frame);
    // Asks the call's client to get ready for a spoken answer; the reply
    // message is stored once the audio has gone out (at once without a call).
    QString speak(const QString &email, const QString &sessionId, const QString &commandId, const QString &text,
                  int frames, bool *spoken);
    void playAnswer(Call &call);
    void storeReply(const QString &email, const QString &sessionId, const QString &commandId, const QString &text);

    FakeResponse speakRoute(const FakeRequest &request);
    FakeResponse sendRoute(const FakeRequest &request);
    FakeResponse errorRoute(const FakeRequest &request);
    FakeResponse dropRoute(const FakeRequest &request);
    FakeResponse stateRoute(const FakeRequest &request) const;
    // POST /api/voice/tool-output: what a worker's agent said aloud.
    FakeResponse toolOutput(const FakeRequest &request);

    Core &m_core;
    Sessions &m_sessions;
    std::vector<std::unique_ptr<FakeWebSocketEndpoint>> m_endpoints;
    // Every call since the start, in the order of their handshakes.
    std::vector<std::unique_ptr<Call>> m_calls;
    QString m_transcript;
    // Every spoken tool output since the start, in order.
    Json m_toolOutputs = Json::array();
};

// Routes that answer fixed data: reply rules, billing,
// model lists, updates, diagnostics, storage.
class FixedRoutes {
public:
    explicit FixedRoutes(Core &core);
    // With the admin routes, for the update manifest a test publishes.
    void mount(Admin &admin);

private:
    Core &m_core;
    // The desktop update manifest "/dl/desktop-update.json" serves.
    Json m_desktopUpdate;
};

// The skill marketplace and the creator programme: a fixed catalogue, and
// per account the added skills, the own skills and the creator's finance.
class Skills {
public:
    // Publishes the computer-control skill's component through the turns.
    Skills(Core &core, Sessions &sessions, Turns &turns);
    void mount();

private:
    Json state(const Caller &caller) const;
    void save(const Caller &caller, const Json &state);
    // The catalogue's skills of a category (all when empty) whose texts
    // contain the query, as this account sees them.
    Json listed(const Caller &caller, const QString &category, const QString &query) const;

    Core &m_core;
    Sessions &m_sessions;
    Turns &m_turns;
};

// The computer-control component this cloud publishes for the platform it
// runs on: a ZIP archive whose entry point is a POSIX shell script. It
// controls nothing: it reports what the agent asks for as the run's state
// through the desktop's broker, so that the overlay shows it.
inline constexpr const char *kComputerControlEntrypoint = "computer-control.sh";
QByteArray computerControlComponentArchive();

// The isolated sessions of the stream self-test ("session_stream_smoke_…"):
// their pushed agent events are committed once per event id (a repeat is
// answered with "inserted" false, a repeat with another payload is 409
// "event_id payload conflict"), broadcast live once with their id, listed as
// the session's history, and removed with the session by the diagnostic
// route. Kept in memory: these sessions live for one run. Other sessions'
// pushes and pages go to the turn path and the stored messages unchanged,
// since their history is what a turn's finalization stores.
class DiagnosticStreams {
public:
    DiagnosticStreams(Core &core, Sessions &sessions, Turns &turns, Links &links);
    // Mounted after the sessions and turns, whose routes it takes over.
    void mount();

    static bool isDiagnosticSession(const QString &sessionId);

private:
    FakeResponse push(const FakeRequest &request);
    FakeResponse messages(const FakeRequest &request);
    FakeResponse deleteSession(const FakeRequest &request);

    struct Stream {
        qint64 lastSeq = 0;
        // The committed events in sequence order, each as listed.
        std::vector<Json> events;
        // The body each event id was committed with.
        std::map<QString, Json> bodies;
    };
    // Keyed by account and session id.
    std::map<std::pair<QString, QString>, Stream> m_streams;
    Core &m_core;
    Sessions &m_sessions;
    Turns &m_turns;
    Links &m_links;
};

// The /devcloud/ routes that tests and scripts use: faults, the model
// gateway's script, lease expiry and a view of the state.
class Admin {
public:
    Admin(Core &core, Turns &turns, std::vector<FakeModelServer *> models,
          std::function<void(const DevCloudFaultSwitch &)> addFault, std::function<void()> clearFaults);
    void mount();
    // The request carries the admin token.
    bool authorized(const FakeRequest &request) const;

private:
    FakeResponse addFault(const FakeRequest &request);
    FakeResponse scriptModels(const FakeRequest &request);
    FakeResponse state(const FakeRequest &request);

    Core &m_core;
    Turns &m_turns;
    std::vector<FakeModelServer *> m_models;
    std::function<void(const DevCloudFaultSwitch &)> m_addFault;
    std::function<void()> m_clearFaults;
};

} // namespace devcloud
