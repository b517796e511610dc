/*
 * Prepares a tools session for each test and records what the library reports through plain
 * callbacks. SetUp installs the message texts, starts the library with the error callback, empties
 * the captured lists and creates the database file; TearDown undoes the session in reverse. The
 * captured lists are global because the callbacks receive only a text and no context, so they are
 * shared by all tests in the process and must be cleared between them.
 */
#include "testkit/conn_fixture.h"

#include <mutex>

#include "dbtools/frame/frame.h"
#include "utils/locale/langstring.h"

namespace testkit {

namespace {
// Guards adding and clearing. The accessors hand out plain references without taking it, so read
// the lists once the call that reports into them has returned.
std::mutex g_lock;
std::vector<std::string> g_errors, g_messages;
}  // namespace

std::vector<std::string>& Captured::errors() {
    return g_errors;
}
std::vector<std::string>& Captured::messages() {
    return g_messages;
}
short Captured::on_error(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_errors.push_back(text ? text : "(null)");
    return 0;
}
// SetUp registers only on_error; a test that wants messages has to pass this callback itself.
short Captured::on_message(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_messages.push_back(text ? text : "(null)");
    return 0;
}
void Captured::clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_errors.clear();
    g_messages.clear();
}
// End the prefix with the bar to match one number: "#545" would match both "#5451|..." and
// "#5452|...", while "#5451|" matches only the first. An empty prefix matches any text.
bool Captured::has(const std::vector<std::string>& list, const std::string& prefix) {
    for (const std::string& s : list)
        if (s.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

void ConnSession::SetUp() {
    // Each entry gives the text behind a message number, with a bar before each argument so that
    // tests can tell the arguments apart. A plain %1 inserts a string, and a suffix such as !d! or
    // !llu! gives a number's printf format. For example, 5558 with 3 and "abc" is captured as
    // "#5558|3|abc". The order and type of the inserts must match what the library passes for that
    // number.
    static const std::vector<NumberedText> kTexts = {
        {5451, "|%1"},
        {5452, "|%1"},
        {6321, ""},
        {5408, ""},
        {5524, "|%1!llu!"},
        {5558, "|%1!d!|%2"},
        {13971, "|%1"},
        {5521, ""},
        {5383, "|%1"},
        {5559, "|%1"},  // log translation
        {8055, "|%1"},
        {8056, ""},
        {8284, ""},
        {5537, "|%1"},
        {18065, ""},
        {5417, "|%1"},
        {5599, "|%1"},
        {7931, "|%1!d!"},
        {5514, "|%1!d!"},
        {5368, "|%1!d!"},
        {5619, "|%1!d!"},
        {9179, "|%1"},
        {9180, "|%1"},
        {9181, "|%1"},
        {9182, ""},
        {29273, "|%1"},
        {29274, "|%1"},
        {29275, "|%1"},
        {29276, "|%1"},
        {29277, "|%1"},
        {29281, "|%1"},
        {29282, "|%1"},
        // Erasure.
        {5403, "|%1"},
        {5507, "|%1"},
        {5434, "|%1"},
        {5402, "|%1"},
        {5411, "|%1"},
        {5435, "|%1"},
        {5405, "|%1"},
        {5439, "|%1"},
        {5436, "|%1"},
        {5449, "|%1"},
        // Creation.
        {5416, "|%1"},
        {5568, "|%1"},
        {5569, "|%1"},
        {29416, "|%1!d!|%2!d!"},
        {5627, "|%1!d!"},
        {29169, ""},
        {29170, "|%1!d!"},
        {29171, "|%1!d!"},
        {29172, ""},
        {19976, "|%1"},
        {19977, "|%1"},
        {19978, "|%1"},
        {19979, "|%1"},
        {19980, "|%1"},
        {25796, "|%1"},
        {5415, "|%1"},
        {5418, "|%1"},
        // Information.
        {5410, "|%1"},
        {5515, ""},
        {5464, "|%1"},
        {5516, ""},
        {5465, "|%1"},
        {5384, ""},
        {5450, "|%1!u!"},
        {5529, "|%1!d!"},
        {5432, "|%1"},
        {5528, "|%1"},
        {5512, ""},
        {5391, "|%1"},
        {25201, "|%1"},
        {25202, "|%1"},
        {25203, "|%1"},
        {14559, "|%1"},
        {14903, "|%1"},
        {5620, ""},
        {5501, ""},
        {5520, ""},
        {10284, ""},
        {10285, ""},
        {7821, ""},
        {15169, "|%1|%2|%3!u!|%4!u!|%5!u!|%6!u!"},
        {5595, ""},
        {5596, ""},
        // Backup and log truncation.
        {5372, "|%1"},
        {5375, "|%1"},
        {5376, ""},
        {5414, ""},
        {5503, "|%1!d!"},
        {5513, "|%1"},
        {5535, "|%1"},
        {5567, "|%1"},
        {5571, ""},
        {5572, "|%1"},
        {5573, ""},
        {5575, ""},
        {5576, ""},
        {5577, ""},
        {5600, ""},
        {5604, "|%1"},
        {5617, ""},
        {5618, "|%1!d!|%2!d!|%3!d!"},
        {8598, ""},
        {8599, ""},
        {8600, ""},
        {8601, ""},
        {9343, "|%1|%2"},
        {9344, "|%1"},
        {9557, ""},
        {9558, ""},
        {19694, ""},
        {29359, ""},
        // Collation definition files.
        {5533, "|%1"},
        {5395, ""},
        {5396, "|%1|%2"},
        {5393, "|%1!d!"},
        {5453, "|%1|%2"},
        {5565, "|%1|%2"},
        // Message dump.
        {6653, ""},
        {6654, ""},
        {6648, ""},
        {6649, ""},
        {6658, "|%1"},
        {5526, "|%1|%2"},
        // Unload.
        {14768, "|%1"},
        {17228, ""},
        {18125, "|%1"},
        {18267, ""},
        {18350, "|%1"},
        {19729, "|%1!d!|%2!d!|%3!d!"},
        {19730, "|%1"},
        {29520, "|%1"},
        {29523, "|%1"},
        {8602, ""},
        {29601, ""},
        {29602, ""},
        {29603, ""},
        {29604, "|%1"},
        {29605, ""},
        // Reload.
        {5548, "|%1"},
        {5561, "|%1|%2"},
        {14220, "|%1"},
        {14511, "|%1"},
        {14754, ""},
        {14755, ""},
        {14756, ""},
        {14757, ""},
        {14758, ""},
        {15402, "|%1|%2"},
        {17215, "|%1|%2|%3"},
        {18112, "|%1"},
        {18188, ""},
        {18189, ""},
        {18190, ""},
        {18191, ""},
        {18192, ""},
        {18193, ""},
        {18194, ""},
        {18195, ""},
        {18196, ""},
        {18197, ""},
        {18198, ""},
        {18213, "|%1"},
        {18215, "|%1"},
        {18216, "|%1|%2"},
        {18266, "|%1"},
        {18358, "|%1|%2"},
        {18359, "|%1|%2"},
        {18297, ""},
        {18338, ""},
        {18360, "|%1|%2|%3"},
        {18361, "|%1|%2"},
        {18486, "|%1"},
        {29521, ""},
        {29522, ""},
        {29526, ""},
        {29527, "|%1"},
        {29528, ""},
        {29610, ""},
        {29611, "|%1"},
        // The agent's SQL layer.
        {6678, "|%1!d!|%2"},
        {6671, ""},
        {6667, ""},
        {8673, "|%1"},
        {8674, "|%1"},
        {6677, "|%1!u!"},
        {10336, "|%1|%2|%3|%4!d!"},
        {25896, ""},
        {6661, ""},
        {6679, ""},
    };
    // Installed before ToolsInit so that the texts are in place for whatever the library reports
    // from its start onwards.
    res_ = new ScopedResources(numbered_messages(kTexts));
    a_tools_init_parms init = {Captured::on_error};
    ASSERT_EQ(ToolsInit(&init), 0);
    // Drops what startup reported, so that a test sees only its own texts.
    Captured::clear();
    path_ = dir_.file("test.db");
    std::string error;
    // spec_ is read here, so a derived fixture has to change it before calling this SetUp. A fatal
    // failure in SetUp makes Google Test skip the test body but still run TearDown.
    ASSERT_TRUE(make_esql_database(path_, spec_, &error)) << error;
}

void ConnSession::TearDown() {
    while (ToolsStartCount() > 0) ToolsFini(nullptr);
    // The texts go only after the loop above has ended every start of the library, including those
    // a test left open, because shutting down may still need a message.
    delete res_;
    res_ = nullptr;
    Captured::clear();
}

// Works on the file without going through the tools session. A failed assertion returns only from
// this helper; the calling test carries on unless it checks for fatal failures.
void ConnSession::sql(const std::string& text) {
    std::string error;
    ASSERT_TRUE(esql_db_exec(path_, text, &error)) << error;
}

}  // namespace testkit
