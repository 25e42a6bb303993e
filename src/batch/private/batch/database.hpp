// REPORTS/index.sqlite: what the reports hold, as tables. The controller is its one writer.
//
// It follows the reports: the rows of an image are those of the report in place, made from the
// image of the identity they carry. An image's rows go in whole or not at all (they replace
// those of its path, so a path never has two sets), and a report removed loses its rows first.
// Rows not committed when the batch is killed are lost; their images are made again by the
// next run, which finds no rows of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "batch/codec.hpp"

struct sqlite3;

namespace vorn::batch {

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    static constexpr const char* kName = "index.sqlite";

    // Opens (makes) index.sqlite in REPORTS (`reports` its path, `reports_fd` the folder); false
    // with the message in `why`.
    bool open(const std::string& reports, int reports_fd, std::string& why);
    // Removes index.sqlite and its journal: a run without the database would leave it behind.
    // True when there was one.
    static bool remove(int reports_fd);

    // Whether it holds the rows of `key` (an escaped path, as index.tsv's) for the image of
    // `identity`.
    bool holds(const std::string& key, const codec::Identity& identity);
    // The rows of a report made, in place of those of its path.
    void add(const std::string& key, const codec::Identity& identity, const codec::Result& result);
    // `key` has no report: its rows go, committed at once when it had any. False when they may
    // be left (the database failed): its report must then stay too.
    bool drop(const std::string& key);
    // Commits what is added when it is due, or now with `force`.
    void commit(bool force);
    // The first failure, said once: from then on nothing more is written.
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    struct Statements;
    bool exec(const char* sql);
    bool check(int code);
    void fail(const char* what);
    bool begin();
    bool forget_rows(int64_t id);  // of the image of that id, its own row last

    std::string path_;
    std::string error_;
    ::sqlite3* db_ = nullptr;
    std::unique_ptr<Statements> statements_;
    bool in_transaction_ = false;
    int64_t committed_us_ = 0;
    int64_t commit_us_ = 0;  // what the last commit took
};

}  // namespace vorn::batch
