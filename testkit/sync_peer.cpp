/*
 * Plays the server side of a synchronization over a loopback socket. One thread accepts a
 * connection at a time and feeds the received bytes to a Conversation, which undoes compression,
 * joins chunks into commands, updates its state from each command and builds the answer from a
 * script or from the setup and its rules. Answers go back through the same thread, at once or from
 * a queue of delayed ones. What must outlast a connection, such as a cut download awaiting a
 * restart, is kept in the SyncPeer, where mutex_ guards data shared with test threads.
 */
#include "testkit/sync_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "testkit/zlib_peer.h"

namespace testkit::sync {

namespace {

constexpr uint16_t kCmdRestartConnection = 11, kRespRestart = 6;
constexpr uint16_t kCmdHello3 = 59, kCmdSubs = 2, kCmdSubsProgress = 3, kCmdReconnectId = 4,
                   kCmdApplyUpload = 20, kCmdGenerateDownload = 21, kCmdSetTimeout = 25,
                   kCmdStartCompress = 26, kCmdStartActions = 27, kCmdDownloadFileInfo = 33,
                   kCmdUserInfo = 34, kCmdTableData = 19, kCmdTables = 15, kCmdRowpackFormat = 18,
                   kCmdCachedTableData = 49, kCmdSchemaDigest = 48, kCmdExplicitSubsLdt = 13,
                   kCmdAckDownload = 22, kCmdCheckSubOffsets = 14, kCmdEndTransaction = 17;
constexpr uint64_t kMicroPerMinute = 60000000, kStampMicro = 1000;
constexpr uint16_t kRespError = 1, kRespReconnectId = 3, kRespSubMismatch = 8, kRespUpload = 9,
                   kRespDownload = 10, kRespTimeout = 11, kRespFileInfo = 14, kRespWarning = 19,
                   kRespNoSchema = 26, kRespAuth2 = 32, kRespServInfo2 = 36;

// Polls in 50 ms slices so that a stop request is noticed soon even on an idle descriptor. True
// can also mean an error or hangup on fd, which the caller's next socket call then reports.
bool wait_for_fd(int fd, short events, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, 50);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

void put_str16(std::string* s, const std::string& text) {
    put_u16(s, uint16_t(text.size()));
    *s += text;
}

// Reads n bytes, low byte first: 1A 00 gives 26. The caller must have checked that at + n bytes
// are there, and n may be at most 4.
uint32_t le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | uint8_t(s[at + size_t(k)]);
    return v;
}

}  // namespace

// zlib both ways once START_COMPRESS was accepted.
struct Conversation::Zlib {
    z_stream in{}, out{};
    // Each flag is set only when its stream was initialized, so the destructor ends just those. An
    // unset flag also means that direction stays plain.
    bool inflating = false, deflating = false;
    ~Zlib() {
        if (inflating) inflateEnd(&in);
        if (deflating) deflateEnd(&out);
    }
};

Conversation::Conversation(SyncPeer* peer) : peer_(peer), rows_(peer->setup_.rows) {
    ++peer_->connections_;
}

Conversation::~Conversation() = default;

// Takes mutex_, which is not recursive, so code already holding it must push to problems_
// directly, as the restart branch of answer() does.
void Conversation::problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(peer_->mutex_);
    peer_->problems_.push_back(text);
}

std::string Conversation::outgoing(const std::string& plain) {
    if (!zlib_ || !zlib_->deflating || plain.empty()) return plain;
    z_stream& z = zlib_->out;
    std::string out;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        // The full flush brings out all bytes of this answer, so the client can inflate it without
        // waiting for the next one. The loop repeats while the buffer comes back full, as more
        // output may be pending.
        deflate(&z, Z_FULL_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return out;
}

std::string Conversation::take(const std::string& bytes) {
    std::string out;
    if (ended_) return out;
    if (first_) {
        // The compression layer's command comes before any other and is not framed as commands are.
        in_ += bytes;
        // Seven bytes reach through the command number, which is enough to tell whether this is
        // START_COMPRESS; fewer are kept in in_ until more arrive.
        if (in_.size() < 7) return out;
        if (le(in_, 5, 2) != kCmdStartCompress || uint8_t(in_[4]) != 3) {
            first_ = false;
            // take_plain() appends its argument to in_, so in_ has to be emptied first or the held
            // bytes would be there twice.
            std::string held;
            held.swap(in_);
            take_plain(held, &out);
            return outgoing(out);
        }
        // The whole command is 19 bytes, the last field being four bytes at offset 15. Bytes after
        // it belong to the next commands and are passed on as rest.
        if (in_.size() < 19) return out;
        first_ = false;
        uint16_t handle = uint16_t(le(in_, 2, 2));
        uint32_t up_mode = le(in_, 7, 2), up_bits = le(in_, 9, 4);
        uint32_t down_mode = le(in_, 13, 2), down_bits = le(in_, 15, 4);
        std::string rest = in_.substr(19);
        in_.clear();
        zlib_ = std::make_unique<Zlib>();
        if (up_mode == 2) zlib_->inflating = inflateInit2(&zlib_->in, int(up_bits)) == Z_OK;
        if (down_mode == 2)
            zlib_->deflating = deflateInit2(&zlib_->out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, int(down_bits), 8,
                                            Z_DEFAULT_STRATEGY) == Z_OK;
        if ((up_mode == 2 && !zlib_->inflating) || (down_mode == 2 && !zlib_->deflating)) {
            problem("compression parameters refused");
            ended_ = true;
            return out;
        }
        peer_->compressed_ = true;
        out = zlib_peer_accept(0, "", handle);  // the answer itself goes plain
        // With first_ cleared and the streams set up, the remaining bytes take the normal path:
        // inflated if the upload is compressed, and their answers deflated if the download is.
        return out + take(rest);
    }
    if (!zlib_ || !zlib_->inflating) {
        take_plain(bytes, &out);
        return outgoing(out);
    }
    z_stream& z = zlib_->in;
    std::string plain;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    int rc = Z_OK;
    while (z.avail_in > 0 && rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_SYNC_FLUSH);
        plain.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_STREAM_END) {
            rc = Z_OK;
            break;
        }
        // Z_BUF_ERROR only says that no progress was possible with the present input or room; it
        // does not spoil the stream.
        if (rc == Z_BUF_ERROR) rc = Z_OK;
        if (z.avail_out != 0 && z.avail_in == 0) break;
    }
    if (rc != Z_OK) {
        problem("compressed upload does not inflate");
        // Set before take_plain() runs, so that no command is decoded from the output of a broken
        // stream.
        ended_ = true;
    }
    take_plain(plain, &out);
    return outgoing(out);
}

std::string Conversation::due() {
    std::string out;
    auto now = std::chrono::steady_clock::now();
    // Only the front is looked at, so answers leave in queue order: one due earlier still waits
    // behind a slower one ahead of it.
    while (!later_.empty() && later_.front().first <= now) {
        out += later_.front().second;
        later_.erase(later_.begin());
    }
    return outgoing(out);
}

void Conversation::take_plain(const std::string& bytes, std::string* out) {
    in_ += bytes;
    size_t used = 0;
    Chunk c;
    bool bad = false;
    while (!ended_ && decode_chunk(in_, &used, &c, &bad)) {
        in_.erase(0, used);
        auto it = partial_.find(c.handle);
        if (c.flags & 1) {
            // The unfinished command is reported and then replaced by the new one.
            if (it != partial_.end()) problem("new command on open handle " + std::to_string(c.handle));
            Received r;
            r.handle = c.handle;
            r.id = c.id;
            it = partial_.insert_or_assign(c.handle, r).first;
        } else if (it == partial_.end() || c.sequence != it->second.chunk_data.size()) {
            // A later chunk needs an open command on its handle and a sequence equal to the chunks
            // already joined: after chunks 0 and 1 it must be 2. Otherwise it is dropped and the
            // open command is left as it was.
            problem("chunk " + std::to_string(c.sequence) + " out of order on handle " +
                    std::to_string(c.handle));
            continue;
        }
        it->second.body += c.data;
        it->second.chunk_data.push_back(c.data.size());
        if (c.flags & 2) {
            Received r = it->second;
            // Removed before the loop below, so a NOOP does not count itself but only marks the
            // commands still open around it.
            partial_.erase(it);
            if (r.id == kCmdNoop)
                for (auto& p : partial_) ++p.second.noops_between;
            complete(&r, out);
        }
    }
    if (bad) {
        problem("chunk length shorter than its header");
        ended_ = true;
    }
}

void Conversation::complete(Received* r, std::string* out) {
    // Decoding is given the subscription count from the last SUBS command, so commands must be
    // completed in the order they arrive.
    r->fields = decode_command(r->id, r->body, peer_->setup_.password_key, subscriptions_, &r->decoded);
    if (r->id == kCmdSubs && r->decoded) {
        subscriptions_ = r->fields[0].number;
        // The first field is the subscription count and the others come in pairs. Five fields with
        // a count of 1 make two pairs, so one is a check subscription.
        check_subscriptions_ = (r->fields.size() - 1) / 2 - subscriptions_;
    }
    if (r->id == kCmdSubs) {
        subs_ = r->body;
        // SUBS starts a new upload try; until the next one, a refusal noted in this flag keeps
        // APPLY_UPLOAD from storing progress.
        upload_turned_down_ = false;
    }
    if (r->id == kCmdSubsProgress && r->decoded) {
        // Bit 0 of the first field says whether the client knows its progress. If it is clear,
        // claimed_ stays empty.
        progress_known_ = (r->fields[0].number & 1) != 0;
        claimed_.clear();
        for (size_t k = 1; progress_known_ && k <= subscriptions_ && k < r->fields.size(); ++k)
            claimed_.push_back(r->fields[k].number);
    }
    if (r->id == kCmdEndTransaction && r->decoded && !r->fields.empty()) {
        upload_end_ = r->fields[0].number;
        upload_end_given_ = true;
    }
    // An empty user in the setup accepts anyone; otherwise both the name and the password field
    // must match.
    if (r->id == kCmdUserInfo && r->decoded)
        user_ok_ = peer_->setup_.user.empty() ||
                   (r->fields[0].bytes == peer_->setup_.user && r->fields[3].bytes == peer_->setup_.password);
    if (r->id == kCmdUserInfo && r->decoded) remote_ = r->fields[0].bytes;
    const PeerSetup& setup = peer_->setup_;
    if (setup.learn && r->id == kCmdSchemaDigest) {
        digest_ = r->body;
        PeerRows* known = setup.known ? setup.known(digest_) : nullptr;
        if (known) rows_ = known;
        // An unknown digest, or a setup without the known callback, puts uploads on hold until
        // TABLES is accepted.
        awaiting_tables_ = known == nullptr;
    }
    if (setup.learn && r->id == kCmdTables) {
        std::vector<Table> tables;
        tables_refused_.clear();
        PeerRows* learned = nullptr;
        if (!decode_tables(r->body, &tables)) {
            tables_refused_ = "the table list does not decode";
        } else {
            // Key columns first, as the row images lay them out.
            for (Table& t : tables)
                std::stable_partition(t.columns.begin(), t.columns.end(),
                                      [](const Column& c) { return (c.flags & 0x40) != 0; });
            // The partition above is stable: columns a, b, c with b and c flagged 0x40 arrive here
            // as b, c, a.
            learned = setup.learn(digest_, tables, &tables_refused_);
        }
        if (learned) {
            rows_ = learned;
            awaiting_tables_ = false;
        } else if (tables_refused_.empty()) {
            // answer() tells a refusal only by this text being non-empty, so a refusal without a
            // reason needs one here.
            tables_refused_ = "tables refused";
        }
    }
    if (r->id == kCmdExplicitSubsLdt && r->decoded && r->fields.size() >= 2) {
        // The download the client holds last, by its time (the first subscription's).
        const uint64_t at = uint64_t(r->fields[0].number) * kMicroPerMinute + r->fields[1].number,
                       base = uint64_t(setup.upload_minutes) * kMicroPerMinute + setup.upload_micro;
        // Turns the time back into the download's stamp: base plus 3000 microseconds gives 3. A
        // time before the base, or not a whole number of milliseconds after it, gives 0.
        presented_ = at >= base && (at - base) % kStampMicro == 0 ? (at - base) / kStampMicro : 0;
        presented_given_ = true;
    }
    if (r->id == kCmdAckDownload && rows_ && !remote_.empty()) rows_->acknowledged(remote_);
    // CACHED_TABLE_DATA carries no rows to apply here; it stands for the upload kept earlier, so
    // it counts as data only when there is one.
    const bool data = r->id == kCmdTableData || (r->id == kCmdCachedTableData && !cached_upload_.empty());
    // Kept until the tables are known; a CACHED_TABLE_DATA meanwhile keeps what was kept.
    if (data && awaiting_tables_) {
        if (r->id == kCmdTableData) cached_upload_ = r->body;
    } else if (data && rows_) {
        // The rows must learn which download the client holds before they take its upload.
        settle_presented();
        upload_refused_.clear();
        const std::string& body = r->id == kCmdTableData ? r->body : cached_upload_;
        if (!rows_->apply_upload(remote_, body, &upload_refused_)) {
            // Must not stay empty, because answer() sends an error only when there is a text.
            if (upload_refused_.empty()) upload_refused_ = "upload refused";
            problem("upload refused: " + upload_refused_);
        }
        if (r->id == kCmdCachedTableData) cached_upload_.clear();
    }
    if (r->id == kCmdNoop) ++peer_->keepalives_;
    if (setup.record) {
        // Recorded before the answer is built, so a test can see a command that gets a late answer
        // or none.
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        peer_->received_.push_back(*r);
    }
    peer_->changed_.notify_all();
    if (r->id == kCmdAbort) {
        ended_ = true;
        return;
    }
    if (cut_) {
        // Behind a cut download: the commands already on their way are answered when the client
        // restarts; what it sends on finding the cut (its goodbye) is not.
        if (!holding_ || r->id == kCmdNoop || r->id == kCmdGoodbye) return;
        // answer() and this block each take mutex_, so the lock is taken only after answer() has
        // returned.
        std::string held = answer(*r);
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        peer_->held_after_ += held;
        peer_->held_last_handle_ = r->handle;
        return;
    }
    // The command has still been decoded, applied and recorded above; only its answer is left out.
    if (silent_) return;
    // Answered here, past the rules, the script and the queue of slow answers, so keepalives get
    // through while another answer is delayed.
    if (r->id == kCmdNoop) {
        *out += frame_message(r->handle, kRespOk, "", 4096);
        return;
    }
    *out += peer_->scripted_ ? scripted(*r) : answer(*r);
    // Set after the answer was built, so the goodbye itself is still answered.
    if (r->id == kCmdGoodbye) ended_ = true;
}

void Conversation::settle_presented() {
    if (!presented_given_ || !rows_ || remote_.empty()) return;
    // Clearing the flag reports each presented time once, whether the upload or the download asks
    // first. The early return above leaves it set until the rows and the remote are known.
    presented_given_ = false;
    rows_->presented(remote_, presented_);
}

std::string Conversation::scripted(const Received& r) {
    Answer a;
    {
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        // The position in the script belongs to the peer, so a new connection goes on where the
        // last one stopped. Past the end, a default Answer is used.
        if (peer_->next_answer_ < peer_->script_.size()) a = peer_->script_[peer_->next_answer_++];
    }
    if (a.close_after) ended_ = true;
    if (!a.raw.empty()) return a.raw;
    uint16_t handle = a.handle < 0 ? r.handle : uint16_t(a.handle);
    return frame_message(handle, a.response_id, a.body, a.per_chunk, a.keepalive);
}

bool Conversation::applied_progress(uint64_t* progress) {
    std::lock_guard<std::mutex> lock(peer_->mutex_);
    // The key joins the remote's name and the raw SUBS body, so the same remote with other
    // subscriptions has its own progress.
    auto it = peer_->applied_progress_.find(remote_ + '\n' + subs_);
    if (it == peer_->applied_progress_.end()) return false;
    *progress = it->second;
    return true;
}

std::string Conversation::answer(const Received& r) {
    const PeerSetup& setup = peer_->setup_;
    // Counts this command within the conversation, so a rule with occurrence 2 fires on its second
    // arrival on the same connection; occurrence 0 fires on each.
    int time = ++seen_[r.id];
    Rule chosen;
    const Rule* rule = nullptr;
    {
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        for (const Rule& candidate : setup.rules)
            if (candidate.command == r.id && (candidate.occurrence == 0 || candidate.occurrence == time)) {
                // Copied under the lock, because SetRules may replace the vector while the rule is
                // still in use below. The first matching rule wins.
                chosen = candidate;
                rule = &chosen;
                break;
            }
    }
    // Without a rule the twist is only a filler value, so each test of it has to check twisted as
    // well.
    Twist twist = rule ? rule->twist : Twist::Slow;
    bool twisted = rule != nullptr;
    if (twisted && twist == Twist::Silent) {
        silent_ = true;
        return "";
    }
    if (twisted && twist == Twist::Hangup) {
        // serve() sees this and shuts down the sending side; no answer goes out for this command.
        cut_ = true;
        return "";
    }
    std::string out, body;
    // A try whose schema the peer did not know: every answer up to the tables says so.
    if (awaiting_tables_ && r.id != kCmdTables && r.id != kCmdRowpackFormat && r.id != kCmdGoodbye) {
        // Keeps a later APPLY_UPLOAD from storing progress for this try.
        upload_turned_down_ = true;
        return out + frame_message(r.handle, kRespNoSchema, "", 4096);
    }
    if (r.id == kCmdTables && !tables_refused_.empty()) {
        upload_turned_down_ = true;
        put_u32(&body, 1);
        put_str16(&body, tables_refused_);
        return out + frame_message(r.handle, kRespError, body, 4096);
    }
    if (twisted && twist == Twist::Warning) {
        put_u32(&body, uint32_t(rule->code));
        put_str16(&body, rule->text);
        // The warning goes ahead of the regular answer on the same handle. The body is then
        // cleared and the branches below run as they would without a rule.
        out += frame_message(r.handle, kRespWarning, body, 4096);
        body.clear();
    }
    uint16_t id = kRespOk;
    uint64_t progress = 0;
    // A refusal by the rows outranks the twists tested below, except Error, whose rule supplies
    // its own code and text.
    if ((r.id == kCmdTableData || r.id == kCmdCachedTableData) && !upload_refused_.empty() &&
        !(twisted && twist == Twist::Error)) {
        id = kRespError;
        upload_turned_down_ = true;
        put_u32(&body, 1);
        put_str16(&body, upload_refused_);
    } else if (twisted && twist == Twist::Error) {
        id = kRespError;
        upload_turned_down_ = true;
        put_u32(&body, uint32_t(rule->code));
        put_str16(&body, rule->text);
    } else if (twisted && twist == Twist::NoSchema) {
        id = kRespNoSchema;
        upload_turned_down_ = true;
    } else if (twisted && twist == Twist::SubMismatch) {
        id = kRespSubMismatch;
        upload_turned_down_ = true;
        // One number goes out for each subscription if the client claimed to know its progress,
        // and one for each check subscription in any case. With 2 and 1 that is 24 bytes, or 8
        // when progress is unknown.
        for (size_t k = 0; progress_known_ && k < subscriptions_; ++k) put_u64(&body, rule->progress);
        for (size_t k = 0; k < check_subscriptions_; ++k) put_u64(&body, rule->progress);
    } else if (r.id == kCmdHello3 && r.decoded) {
        if (setup.client_charset && r.fields.size() > 6) setup.client_charset(r.fields[6].bytes);
        id = kRespServInfo2;
        // A zero server_bits sends the client's own bits back.
        put_u64(&body, setup.server_bits ? setup.server_bits : r.fields[0].number);
        put_u64(&body, setup.required_bits);
        put_u8(&body, 17);
        put_u8(&body, 0);
        put_u8(&body, 0);
        put_u16(&body, 2061);
        put_u32(&body, 0);
    } else if (r.id == kCmdSetTimeout && r.decoded) {
        id = kRespTimeout;
        put_u16(&body, uint16_t(r.fields[0].number));
    } else if (r.id == kCmdStartActions) {
        id = kRespAuth2;
        uint16_t status = user_ok_ ? 1 : 4;
        // Status 1 accepts and 4 refuses; the rule may put another status in place, with code 0
        // meaning 4.
        if (twisted && twist == Twist::AuthFailure) status = rule->code ? uint16_t(rule->code) : 4;
        if (status != 1) upload_turned_down_ = true;
        put_u16(&body, status);
        put_u32(&body, 0);
        put_u32(&body, 0);
    } else if (r.id == kCmdReconnectId) {
        id = kRespReconnectId;
        // The order of the tests matters: applied_progress() fills in progress before the claimed
        // values are compared with it.
        put_str16(&body, setup.reconnect_id);
    } else if (r.id == kCmdCheckSubOffsets && rows_ && progress_known_ && applied_progress(&progress) &&
               std::any_of(claimed_.begin(), claimed_.end(), [&](uint64_t p) { return p != progress; })) {
        // The client does not know where its last upload ended: the server tells it.
        id = kRespSubMismatch;
        for (size_t k = 0; k < subscriptions_ + check_subscriptions_; ++k) put_u64(&body, progress);
    } else if (r.id == kCmdApplyUpload) {
        // Progress moves on only for an upload that nothing has turned down since the last SUBS,
        // so a refused one can be sent again from the old position.
        if (rows_ && upload_end_given_ && !upload_turned_down_) {
            std::lock_guard<std::mutex> lock(peer_->mutex_);
            peer_->applied_progress_[remote_ + '\n' + subs_] = upload_end_;
        }
        id = kRespUpload;
        put_u8(&body, 0);
        put_u32(&body, setup.upload_minutes);
        put_u32(&body, setup.upload_micro);
        put_u16(&body, uint16_t(subscriptions_));
        for (size_t k = 0; k < subscriptions_; ++k) put_u32(&body, 1);
    } else if (r.id == kCmdGenerateDownload) {
        id = kRespDownload;
        // Needed here too, for a synchronization that brought no upload; the rows must know what
        // the client holds before they build the next download.
        settle_presented();
        uint64_t stamp = 0;
        const std::string rows = rows_ ? rows_->download(remote_, &stamp) : setup.download;
        // The next last download time: the time of this synchronization, as a server gives it, a
        // millisecond later for each download the rows built, so that the time the client presents
        // next says which download it holds.
        const uint64_t micro = uint64_t(setup.upload_micro) + stamp * kStampMicro;
        // Carries whole minutes over: 59,999,500 microseconds with stamp 2 make 60,001,500, sent
        // as one minute more and 1,500 microseconds.
        put_u32(&body, uint32_t(setup.upload_minutes + micro / kMicroPerMinute));
        put_u32(&body, uint32_t(micro % kMicroPerMinute));
        put_u32(&body, 0);
        put_u64(&body, 0);
        // Called before the lock is taken, so the callback may use methods that lock, such as
        // CutNextDownload. The rows are already chosen, so SetDownload from here affects only a
        // later download.
        if (setup.before_download) setup.before_download();
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        body += rows;
        // A twisted answer goes out as its rule says, below; a plain one may be cut.
        if (!twisted) {
            const std::string framed = frame_message(r.handle, kRespDownload, body, setup.download_chunk);
            peer_->last_download_ = framed;
            const size_t at = peer_->cut_at_;
            // npos asks for no cut. A cut point beyond this answer is left in place for a later
            // download.
            if (at >= framed.size()) {
                out += framed;
                if (!later_.empty()) {  // behind a slow answer
                    later_.emplace_back(later_.back().first, out);
                    return "";
                }
                return out;
            }
            // A cut is used up by one download. The whole framed answer is held uncompressed,
            // since the restart comes on another connection with its own compression state.
            peer_->cut_at_ = std::string::npos;
            peer_->held_download_ = framed;
            peer_->held_download_handle_ = r.handle;
            peer_->held_after_.clear();
            peer_->held_last_handle_ = r.handle;
            peer_->held_sent_ = at;
            cut_ = holding_ = true;
            return out + framed.substr(0, at);
        }
    } else if (r.id == kCmdRestartConnection && r.decoded) {
        std::lock_guard<std::mutex> lock(peer_->mutex_);
        const std::string& held = peer_->held_download_;
        // A restart is accepted only with a download still held, under the same reconnect id and
        // for the handle that download had.
        if (held.empty() || r.fields[0].bytes != setup.reconnect_id ||
            r.fields[1].number != peer_->held_download_handle_) {
            id = kRespError;
            put_u32(&body, 1);
            put_str16(&body, "no download to restart");
        } else {
            put_u16(&body, peer_->held_last_handle_);
            put_u32(&body, 0xFFFFFFFFu);
            out += frame_message(r.handle, kRespRestart, body, 4096);
            // The download again from the chunk the client names, then the answers held back.
            size_t at = 0;
            // Each chunk starts with a two-byte length that does not count itself. For chunks of
            // 100 and 50 bytes, naming chunk 2 gives 102 + 52 = 154.
            for (uint64_t k = 0; at + 2 <= held.size() && k < r.fields[2].number; ++k)
                at += 2 + le(held, at, 2);
            at = std::min(at, held.size());
            const size_t chunk = at + 2 <= held.size() ? le(held, at, 2) : 0;
            // 65535 stands for the full chunk. The offset serves only the check below; sending
            // starts again at the beginning of the chunk.
            const size_t offset = r.fields[3].number == 65535 ? chunk : size_t(r.fields[3].number);
            // problems_ shares the lock held here.
            if (at + 2 + offset > peer_->held_sent_)
                peer_->problems_.push_back("restart names bytes that were never sent");
            ++peer_->restarts_;
            const size_t cut = peer_->cut_at_;
            if (cut < held.size() - at) {
                // Cut again: the rest stays held for the next restart.
                peer_->cut_at_ = std::string::npos;
                // Keeps the furthest byte ever sent: with 300 sent before, a new cut at 154 + 50
                // leaves 300.
                peer_->held_sent_ = std::max(peer_->held_sent_, at + cut);
                cut_ = true;
                return out + held.substr(at, cut);
            }
            // held refers to held_download_, so the output has to be built before that is cleared.
            // Afterwards another restart finds nothing to resume.
            out += held.substr(at) + peer_->held_after_;
            peer_->held_download_.clear();
            peer_->held_after_.clear();
            return out;
        }
    } else if (r.id == kCmdDownloadFileInfo) {
        id = kRespFileInfo;
        // No last download time; the remote's last upload as the file's time, as a server gives it.
        put_u32(&body, 0);
        put_u32(&body, 0);
        put_u32(&body, setup.upload_minutes);
        put_u32(&body, setup.upload_micro);
        put_u16(&body, uint16_t(subscriptions_));
        for (size_t k = 0; k < subscriptions_; ++k) put_u32(&body, 1);
    }
    uint16_t handle = r.handle;
    // Uses the next handle, starting over at 1 where the range kept for NOOP handles would begin.
    if (twisted && twist == Twist::WrongHandle)
        handle = uint16_t(handle + 1 < kNoopHandleFirst ? handle + 1 : 1);
    out += frame_message(handle, id, body, 4096);
    if (twisted && twist == Twist::Slow) {
        // Queued instead of slept on, so the thread goes on reading commands in the meantime.
        later_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(rule->delay_ms),
                            out);
        return "";
    }
    if (!later_.empty()) {  // answers keep their order behind a slow one
        // Given the time of the last queued answer, so it goes out as soon as that one has.
        later_.emplace_back(later_.back().first, out);
        return "";
    }
    return out;
}

SyncPeer::SyncPeer(std::vector<Answer> script, uint32_t password_key)
    : scripted_(true), script_(std::move(script)) {
    setup_.password_key = password_key;
    start();
}

SyncPeer::SyncPeer(PeerSetup setup) : scripted_(false), setup_(std::move(setup)) {
    start();
}

// The offset counts bytes of the framed, uncompressed answer, or of the resent part if a restart
// comes first.
void SyncPeer::CutNextDownload(size_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_at_ = at;
}

void SyncPeer::SetRules(std::vector<Rule> rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_.rules = std::move(rules);
}

void SyncPeer::SetDownload(const std::string& download) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_.download = download;
}

// Gives the full framed answer even when it was cut; downloads changed by a rule are not kept
// here.
std::string SyncPeer::LastDownloadAnswer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_download_;
}

void SyncPeer::start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back. If any step below
    // fails, port_ is not set and no thread starts.
    a.sin_port = htons(setup_.port);
    // A server stopped and started again takes its port back at once, whatever connections of the
    // last one linger.
    if (listener_ >= 0) {
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    socklen_t n = sizeof a;
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0 && listen(listener_, 4) == 0) {
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
}

SyncPeer::~SyncPeer() {
    // The thread must be joined before the listener is closed, or it could poll a descriptor
    // number that has been reused.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

std::string SyncPeer::options(const std::string& extra) const {
    std::string text = "host=127.0.0.1;port=" + std::to_string(port_);
    return extra.empty() ? text : text + ";" + extra;
}

// Counts the commands now in received_, so it needs record in the setup and starts from zero again
// after take_received().
bool SyncPeer::wait_for(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
}

bool SyncPeer::wait_for_ended(int n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return connections_ended_ >= n; });
}

std::vector<Received> SyncPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<Received> SyncPeer::take_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    out.swap(received_);
    return out;
}

std::vector<std::string> SyncPeer::problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

std::vector<std::string> SyncPeer::take_problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Taking and emptying under one lock loses no problem reported in between.
    out.swap(problems_);
    return out;
}

void SyncPeer::run() {
    while (wait_for_fd(listener_, POLLIN, stop_)) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted after serve() has returned and the socket is closed, so whoever waits for it
        // finds the conversation over.
        ++connections_ended_;
        changed_.notify_all();
    }
}

bool SyncPeer::send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_for_fd(fd, POLLOUT, stop_)) return false;
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into a failed call instead of a SIGPIPE that would end the test.
        ssize_t m = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (m <= 0) return false;
        sent += size_t(m);
    }
    return true;
}

void SyncPeer::serve(int fd) {
    Conversation talk(this);
    bool shut = false;
    std::vector<char> buffer(64 * 1024);
    while (!stop_.load() && (!talk.ended() || talk.waiting())) {
        // Short polls, so that slow answers go out on time.
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 10);
        if (rc < 0 && errno != EINTR) break;
        std::string out;
        if (rc > 0) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            // The end of the stream or an error stops the service at once; answers still queued
            // are dropped.
            if (n <= 0) break;
            out = talk.take(std::string(buffer.data(), size_t(n)));
        }
        out += talk.due();
        // After the shutdown, answers are still built but no longer sent.
        if (!out.empty() && !shut && !send_all(fd, out)) break;
        // A cut download: the client sees the end of the stream, and what it still sends is read.
        if (talk.cut() && !shut) {
            // Comes after send_all(), so the part before the cut reaches the client ahead of the
            // end of the stream.
            shutdown(fd, SHUT_WR);
            shut = true;
        }
    }
}

}  // namespace testkit::sync
