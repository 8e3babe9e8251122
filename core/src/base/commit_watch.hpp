// One write transaction followed for a caller that acts right before and right after its
// commit (db::CleanCommit is one), so that code below the caller's module can commit
// without knowing what is followed. Same thread rules as the connection.
#pragma once

#include <functional>
#include <memory>

#include "base/sqlite.hpp"

namespace tarnwick::base::sqlite {

class CommitWatch {
public:
    virtual ~CommitWatch() = default;
    virtual void before_commit() = 0;
    virtual void committed() = 0;
};

// Makes the watch of one transaction; called once that transaction holds the write lock.
using CommitWatchFactory = std::function<std::unique_ptr<CommitWatch>(Connection&)>;

}  // namespace tarnwick::base::sqlite
