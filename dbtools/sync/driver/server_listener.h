// The server mode's event writer: while a request's synchronization runs, its texts, progress and
// events go to the requester's control connection as events (two letters, the request's tag, one
// line per parameter), or into the database's event tables when the requester named a database
// connection. Line breaks inside a parameter are written as spaces, so no text can end its line
// early and forge an event. The rows of an event are committed with the end of the synchronization.
// Events kept while the database connection is closed are written, once it is open, under the
// request they belong to. Notifications may come from several threads: one event is written at
// a time, under the listener's own lock (never the output sink's).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dbtools/sync/sync_output.h"

class DbsyncMain;
struct SyncServerRequest;

class ServerListener : public ListenerItem {
  public:
    explicit ServerListener(DbsyncMain* driver);
    ~ServerListener() override;

    // For the request about to run: its event bits become the enable flags.
    void Prepare(SyncServerRequest* request);

    void HandleError(const char* text, unsigned output_number, unsigned flags) override;
    void HandleWarning(const char* text, unsigned output_number, unsigned flags) override;
    void HandleMsg(const char* text, unsigned output_number, unsigned flags) override;
    void HandleLog(const char* text, unsigned output_number, unsigned flags) override;
    void SetTitle(const char* text) override;
    void SetProgressMsg(const char* text) override;
    void SetProgress(unsigned position, unsigned range) override;
    void SyncStart() override;
    void SyncEnd(int16_t code) override;
    void VZConnect(const char* address, const char* comm_type) override;
    void UploadCommitted() override;
    void DownloadCommitted(unsigned a, unsigned b) override;
    void DownloadStart() override;
    void UploadStart() override;
    void UploadSent(unsigned a, unsigned b, unsigned c) override;

    bool trace = false;  // the run's server trace

  private:
    struct Pending {
        char code[3];
        uint32_t db_connection_id;
        std::vector<std::string> texts;
    };
    void text_event(const char* code, const char* text, unsigned output_number, unsigned flags);
    void event(const char* code, std::initializer_list<const char*> parameters);
    void begin(const char* code, size_t parameter_count);
    void parameter(const char* text);
    void end();
    void put(const char* bytes, size_t length);
    bool flush();
    void write_pending();

    DbsyncMain* driver_;
    SyncServerRequest* request_ = nullptr;
    uint32_t start_sent_ = 0;
    uint32_t write_failed_ = 0;
    uint32_t progress_range_ = 0;
    uint32_t in_event_ = 0;
    uint32_t db_connected_ = 0;
    uint32_t write_lock_held_ = 0;
    uint32_t mode_ = 0;
    char buffer_[512];
    uint32_t fill_ = 0;
    uint32_t parameter_index_ = 0;
    uint64_t event_row_ = 0;
    bool commit_after_ = false;
    std::vector<Pending> pending_;
    std::recursive_mutex event_lock_;  // re-entered only by a report made while an event is written
};
