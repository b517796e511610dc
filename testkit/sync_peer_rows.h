// The test peer's own rows, kept in a SQLite file of its own (never through the engine): each
// upload a remote sends is applied to them, and each remote's download is built from them with
// the peer's row writer. Beside the rows the peer keeps, per remote, the rows as that remote holds
// them (what it uploaded and what it was sent), so that a download carries only what differs:
// upserts of changed or new rows, deletes of rows gone.
//
// The rows of a download not yet known to have arrived are kept apart (per remote) until the
// remote says it has them.
//
// Upload body: for each table in the order given, rows (1 insert, 2 delete, 3 update: the old
// row, a byte 1 and the new row; each row as encode_download_row lays it out after its operation
// byte), then a byte 0. An upload that does not decode is refused whole and changes nothing.
// Columns of each table are given key columns first, as the images lay them out. The remotes are
// numbered in the file, so that a peer opening it again knows what each holds. Thread-safe.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/sync_peer_codec.h"

struct sqlite3;

namespace testkit::sync {

class PeerRows {
  public:
    PeerRows(const std::string& path, std::vector<Table> tables);
    ~PeerRows();
    PeerRows(const PeerRows&) = delete;
    PeerRows& operator=(const PeerRows&) = delete;

    bool ok() const { return db_ != nullptr; }
    // Once *stop is set, an upload being applied is given up (undone, refused to the client): a
    // server that is told to stop does not finish a large upload first.
    void set_stop(const std::atomic<bool>* stop) { stop_ = stop; }
    // Applies an upload of the remote in one transaction; false (and *error) when it is refused.
    bool apply_upload(const std::string& remote, const std::string& body, std::string* error);
    // The remote's download against the rows it is known to hold, numbered in *stamp (numbers grow
    // in the file). The remote is taken to hold what it carries only once it says it has it
    // (`presented`, `acknowledged`): a download lost on its way, or never committed, is built again.
    std::string download(const std::string& remote, uint64_t* stamp);
    // The remote's synchronization names the download it holds last: the one of that number, when
    // it was the last one built for it, is now held; any other built since is forgotten.
    void presented(const std::string& remote, uint64_t stamp);
    // The remote acknowledged the last download built for it.
    void acknowledged(const std::string& remote);
    // The peer's rows of a table (in its column order), ordered by key.
    std::vector<std::vector<Value>> rows(size_t table);
    const std::vector<Table>& tables() const { return tables_; }

  private:
    struct Row {
        std::string key, image;  // canonical bytes
        std::vector<Value> values;
    };
    size_t key_columns(size_t table) const;
    bool exec(const std::string& sql);
    int remote_id(const std::string& remote);
    std::string copy_name(size_t table, int remote) const;
    std::string sent_name(size_t table, int remote) const;
    // The download built last for the remote, taken as held.
    void settle(int remote);
    bool put(const std::string& name, size_t table, const std::vector<Value>& row);
    bool remove(const std::string& name, const std::string& key);
    std::vector<Row> read(const std::string& name, size_t table);

    sqlite3* db_ = nullptr;
    std::vector<Table> tables_;
    std::vector<std::string> remotes_;
    std::vector<int> ids_;  // each remote's number in the file
    std::mutex mutex_;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace testkit::sync
