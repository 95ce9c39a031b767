// Report.h - the channel through which one test tells the checker what
// happened. A test runs in a child process of its own; everything it says
// goes, line by line and unbuffered, into a report file that the parent
// reads after the child has ended, so that the lines written before a crash
// survive it. Before and after every plug-in call the child writes a
// breadcrumb ("calling pfnEncode", "returned pfnEncode"), so a crash or a
// hang is reported with the callback that was running.
//
// Lines (one per write, text after the keyword):
//   calling SLOT / returned SLOT   breadcrumbs
//   fail TEXT / warn TEXT / skip TEXT   findings; the first decides the line
//   fault TEXT        what the crash handler saw (exception, address, region)
//   enc LABEL / fmt LABEL   the descriptors found (written by the load test)
//   data KEY VALUE    facts for --json (files written, what they hold)
//   end               the test ran to its end
#ifndef QZCHECK_REPORT_H
#define QZCHECK_REPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qz {

// Child side ---------------------------------------------------------------

// Opens the report file (child mode); false when it cannot be opened.
bool ReportToFile(const std::string& path);
// Keeps the lines in memory instead (--in-process).
void ReportToMemory();
// The lines kept by ReportToMemory, taken out.
std::vector<std::string> TakeMemoryReport();

// One raw line; safe to call from any thread.
void ReportLine(const std::string& line);
// The same with a fixed text and no allocation, for the crash handler.
void ReportRaw(const char* text, size_t n);

void Crumb(const char* verb, const char* slot);
void Fail(const std::string& text);
void Warn(const std::string& text);
void Skip(const std::string& text);
void Data(const std::string& key, const std::string& value);
// True once this test has written a failure.
bool Failed();

// Parent side --------------------------------------------------------------

enum class Status { Pass, Warn, Fail, Skip };
const char* StatusName(Status s);

struct TestOutcome {
    Status status = Status::Pass;
    std::string cause;                          // first finding of the deciding kind
    std::vector<std::string> findings;          // every fail/warn line, in order
    std::map<std::string, std::string> data;    // data lines
    std::vector<std::string> encoders, formats; // enc/fmt lines
    std::string lastCrumb;                      // "calling X" or "returned X", or empty
    std::string fault;                          // the crash handler's line
    bool ended = false;                         // the end line was written
};

// Reads a report's lines into an outcome (status from the findings only).
TestOutcome ParseReport(const std::vector<std::string>& lines);
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace qz

#endif
