// Reading back what the log stand-in wrote to VEXA_LOG_FILE: one record per
// call, "M " (LogMessage) or "P " (LogPrintf), escaped UTF-8 text, '\n'.
#ifndef VEXA_LOG_RECORD_H
#define VEXA_LOG_RECORD_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexa {

struct LogRecord {
    char kind;         // 'M' for LogMessage, 'P' for LogPrintf
    std::string text;  // the logged text in UTF-8, escapes undone
    bool operator==(const LogRecord& o) const { return kind == o.kind && text == o.text; }
};

inline std::string UnescapeLogText(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        char c = s[++i];
        out.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c);
    }
    return out;
}

inline std::vector<LogRecord> ParseLogRecords(const std::string& content) {
    std::vector<LogRecord> records;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2) continue;
        records.push_back(LogRecord{line[0], UnescapeLogText(line.substr(2))});
    }
    return records;
}

inline std::vector<LogRecord> ReadLogFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseLogRecords(ss.str());
}

}  // namespace vexa

#endif
