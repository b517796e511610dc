// The one rule every output a run writes follows before anything is written: it is none of the files
// the run reads. The inputs are gathered by name (a database and its log and mirror with the side
// files the server keeps beside each, the logs a scan reads, the files it is given) and compared by
// identity (utils/os/same_file.h): the same file under another spelling, a link or a hard link is
// the same file. Thread-compatible.
#pragma once
#include <string>
#include <vector>

#include "esqlrt.h"
#include "kxtool.h"
#include "utils/os/paths.h"

// The rule's refusals: an output that is one of the inputs (the output, the input), an output that
// is a database or log (the output), an output that cannot be judged since the database's files could
// not be learnt (the output).
constexpr unsigned kMsgOutputIsInput = 29781;
constexpr unsigned kMsgOutputIsStore = 29784;
constexpr unsigned kMsgFilesUnknown = 29962;
// The wait for a pipe's reader (the pipe).
constexpr unsigned kMsgWaitingForReader = 29967;

// file and what the server keeps beside it (the side copy of page 0, the journal).
void AddFileWithSides(std::vector<std::string>* files, const std::string& file);
// The files of the database the connection of ca is to, as its server names them (its file, log and
// mirror), each with its side files. False when the server could not be asked (ca says why).
bool ConnectedDatabaseFiles(_sqlca* ca, std::vector<std::string>* files);
// The same through a connection of its own to the database connect names, opened only to read; why
// it cannot be opened goes to errors, what the database says as it opens (a log it started anew) to
// notices, since the run's own connection then finds nothing to say.
bool DatabaseFilesOf(const char* connect, std::vector<std::string>* files, a_message_callback errors,
                     a_message_callback notices);
// The logs and databases of folder: what a scan of the folder reads (it passes over other files).
void AddFolderFiles(std::vector<std::string>* files, const std::string& folder);
// Whether name is there as a database or transaction log file of this system (its header says so).
bool IsDatabaseOrLog(const std::string& name);
// What an output holds: text (a script, a list, a copy of an upload), which never replaces a database
// or log; or a copy of a database file, which replaces an earlier copy (a backup's).
enum class OutputOf { text, database_copy };
// What the rule says of output: 0 it may be written; kMsgOutputIsInput when it is one of inputs (that
// one in *input); kMsgOutputIsStore when text would replace a database or log (the database whose log
// a scan reads, for one). For a caller that says refusals its own way; the others use OutputIsInput.
unsigned JudgeOutput(const char* output, const std::vector<std::string>& inputs, std::string* input,
                     OutputOf what = OutputOf::text);
// True, with the names of both said through cb, when output is one of inputs, or said, when text would
// replace a database or log: nothing may be written.
bool OutputIsInput(const char* output, const std::vector<std::string>& inputs, a_message_callback cb,
                   OutputOf what = OutputOf::text);
// DBCheckOutput: the rule for an output a front end writes itself.
int CheckOutput(an_output_check* check);

// A tool's wait for the reader of a pipe it writes (OpenOutputInPlace): said through said (29967)
// as it begins, ended by stop(arg), or where the tool has no stop of its own (null) by a signal its
// caller catches. Thread-compatible; lives as long as the open it is given to.
class ReaderWait {
  public:
    explicit ReaderWait(a_message_callback said, bool (*stop)(void*) = nullptr, void* arg = nullptr);
    const OutputWait* wait() const { return &wait_; }

  private:
    static void say(void* self, const char* target);
    static bool ask(void* self);
    a_message_callback said_;
    bool (*stop_)(void*);
    void* arg_;
    OutputWait wait_;
};
