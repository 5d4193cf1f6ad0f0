#pragma once
// The file system as the file thread's writer sees it: writes go through
// WriteWholeFile, or fail with the error a full disk or a read-only file
// system gives, writing nothing. Counts the writes tried and can act while
// one is under way.
#include <functional>
#include <string>
#include <vector>

#include "OV5fileIOThread.h"
#include "OV5wholeFile.h"

class FakeFileWriter {
public:
    // The error every write fails with from now on (ENOSPC, EROFS); 0: none.
    int failWith = 0;
    // When set, only writes of this path fail.
    std::string failingPath;
    // Runs before each write, as another thread could while it goes on.
    std::function<void(const std::string& path)> during;
    // The paths of every write tried, in order.
    std::vector<std::string> paths;

    OV5fileIOThread::FileWriter Writer() {
        return [this](const std::string& path, const char* data, size_t length, int& error) {
            paths.push_back(path);
            if (during) during(path);
            if (failWith != 0 && (failingPath.empty() || path == failingPath)) {
                error = failWith;
                return false;
            }
            return WriteWholeFile(path, data, length, &error);
        };
    }
    int Writes(const std::string& path) const {
        int count = 0;
        for (const std::string& written : paths) count += written == path ? 1 : 0;
        return count;
    }
};
