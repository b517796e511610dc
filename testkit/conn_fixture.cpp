#include "testkit/conn_fixture.h"

#include <mutex>

#include "dbtools/frame.h"
#include "utils/locale/langstring.h"

namespace testkit {

namespace {
std::mutex g_lock;
std::vector<std::string> g_errors, g_messages;
}  // namespace

std::vector<std::string>& Captured::errors() { return g_errors; }
std::vector<std::string>& Captured::messages() { return g_messages; }
short Captured::on_error(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_errors.push_back(text ? text : "(null)");
    return 0;
}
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
bool Captured::has(const std::vector<std::string>& list, const std::string& prefix) {
    for (const std::string& s : list)
        if (s.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

void ConnSession::SetUp() {
    static const std::vector<NumberedText> kTexts = {
        {5451, "|%1"},   {5452, "|%1"},   {6321, ""},      {5408, ""},      {5524, "|%1!llu!"},
        {5558, "|%1!d!|%2"}, {13971, "|%1"}, {5521, ""},   {5383, "|%1"},   {5537, "|%1"},
        {18065, ""},     {5599, "|%1"},   {7931, "|%1!d!"}, {5514, "|%1!d!"}, {5368, "|%1!d!"},
        {5619, "|%1!d!"}, {9179, "|%1"},  {9180, "|%1"},   {9181, "|%1"},   {9182, ""},
        {29273, "|%1"},  {29274, "|%1"},  {29275, "|%1"},  {29276, "|%1"},  {29277, "|%1"},
        {29281, "|%1"},  {29282, "|%1"},
        // Backup and log truncation.
        {5372, "|%1"}, {5375, "|%1"}, {5376, ""}, {5414, ""}, {5503, "|%1!d!"}, {5513, "|%1"}, {5535, "|%1"},
        {5567, "|%1"}, {5571, ""}, {5572, "|%1"}, {5573, ""}, {5575, ""}, {5576, ""}, {5577, ""}, {5600, ""},
        {5604, "|%1"}, {5617, ""}, {5618, "|%1!d!|%2!d!|%3!d!"}, {8598, ""}, {8599, ""}, {8600, ""}, {8601, ""},
        {9343, "|%1|%2"}, {9344, "|%1"}, {9557, ""}, {9558, ""}, {19694, ""}, {29359, ""},
    };
    res_ = new ScopedResources(numbered_messages(kTexts));
    a_tools_init_parms init = {Captured::on_error};
    ASSERT_EQ(ToolsInit(&init), 0);
    Captured::clear();
    path_ = dir_.file("test.db");
    std::string error;
    ASSERT_TRUE(make_esql_database(path_, spec_, &error)) << error;
}

void ConnSession::TearDown() {
    while (ToolsStartCount() > 0) ToolsFini(nullptr);
    delete res_;
    res_ = nullptr;
    Captured::clear();
}

void ConnSession::sql(const std::string& text) {
    std::string error;
    ASSERT_TRUE(esql_db_exec(path_, text, &error)) << error;
}

}  // namespace testkit
