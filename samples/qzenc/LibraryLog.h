// LibraryLog.h - where the library's log goes during a run, and reading
// back what it said, so that qzenc can repeat the reasons (the plug-ins'
// lines) in its own messages.
//
// The log is the file that VEXA_LOG_FILE names (the log library appends
// one escaped line per call, see Vexa_Log.h): the user's when --log FILE or
// VEXA_LOG_FILE gives one; otherwise a file of qzenc's own in the system's
// temporary folder, removed when qzenc ends, so that no file is left
// behind. qzenc names the log in its messages only when it is the user's.
#ifndef QZENC_LIBRARYLOG_H
#define QZENC_LIBRARYLOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace qz {

class LibraryLog {
public:
    LibraryLog() = default;
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;
    ~LibraryLog();

    // Points VEXA_LOG_FILE at the log: logFile (from --log) when given, else
    // the environment's VEXA_LOG_FILE, else (or when that file cannot be
    // written, with a warning) a temporary file. False (said on stderr) when
    // the temporary file cannot be made.
    bool Open(const std::string& logFile);

    // The user's log file, or "" when the log is qzenc's own.
    const std::string& UserPath() const { return m_bTemporary ? m_Empty : m_Path; }

    // Marks the log's current end; Since() reads the lines written after it.
    void Mark();
    std::vector<std::string> Since() const;

    // The lines since the mark that say why something failed: the plug-ins'
    // lines ("kx...: ...") and the library's own, less its request line and
    // its general "failed" lines, line ends removed. "" when there are none,
    // else "; " joins them. refusalsOnly: only the plug-ins' lines and the
    // library's lines that switch a stream off (what a file that was made
    // after all lost on the way).
    std::string Reasons(bool refusalsOnly = false) const;

private:
    std::string m_Path;
    std::string m_Empty;
    bool m_bTemporary = false;
    int64_t m_nMark = 0;
};

// One record of the log file ("M TEXT" or "P TEXT", TEXT escaped) back to
// its text; false for a line that is not a record.
bool DecodeLogRecord(const std::string& record, std::string* text);

}  // namespace qz

#endif
