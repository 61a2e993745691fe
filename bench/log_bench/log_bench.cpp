// The cost of one line of the shared log, and whether every line arrives.
//
// Writes 20,000 lines from this process, then 5,000 from each of three
// processes at once (copies of this program), times every TunnelLog::Write,
// and reads tunnel.log (and tunnel.log.old, should a rotation fall inside the
// run) back: each line must be there exactly once and whole. Then writes
// lines while a reader holds tunnel.log open as std::ifstream opens it (no
// delete sharing, so the file cannot be renamed) until the log was rotated
// twice, keeps a copy of tunnel.log.old after each rotation, and looks for
// every line in tunnel.log and those copies.
//
//   log_bench.exe                            the benchmark
//   log_bench.exe --writer COUNT TAG         one writer: COUNT lines, times to TimesFile(TAG)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/tunnel_log.h"

namespace {

constexpr int kSingleLines = 20000;
constexpr int kWriters = 3;
constexpr int kWriterLines = 5000;
constexpr int kReaderRotations = 2;
// Enough for more than four rotations of the reader phase's lines: a log that
// is never rotated shows as a size far above the bound.
constexpr int kReaderMaxLines = 120000;

const wchar_t kLogPath[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOldLogPath[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";

std::string LineText(const std::string& tag, const std::string& writer, int i) {
  // Long enough that a torn or mixed write shows inside the line.
  return "log_bench " + tag + " " + writer + " " + std::to_string(i) + " " +
         std::string(60, static_cast<char>('a' + i % 26)) + " end";
}

double Now(const LARGE_INTEGER& freq) {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
}

// Writes `count` lines of `writer` and returns the microseconds of each.
std::vector<double> WriteLines(const std::string& tag, const std::string& writer, int count) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string text = LineText(tag, writer, i);
    double t0 = Now(freq);
    TunnelLog::Write(text);
    us.push_back(Now(freq) - t0);
  }
  return us;
}

// Where a writer leaves its times: the temporary folder, named by its tag.
std::filesystem::path TimesFile(const std::string& writerTag) {
  wchar_t tmp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, tmp);
  return std::filesystem::path(std::wstring(tmp, n)) /
         ("log_bench_" + writerTag + ".txt");
}

int RunWriter(int count, const std::string& writerTag) {
  // The run's tag, then "-" and the writer's number.
  size_t dash = writerTag.rfind('-');
  std::vector<double> us =
      WriteLines(writerTag.substr(0, dash), "w" + writerTag.substr(dash + 1), count);
  std::ofstream out(TimesFile(writerTag), std::ios::binary);
  for (double v : us) out << v << "\n";
  return out ? 0 : 3;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned long long SizeOf(const wchar_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return 0;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The whole lines of `text` that hold `marker` right after the time stamp,
// counted.
void CountLines(const std::string& text, const std::string& marker, std::map<std::string, int>* seen) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.size() > 20 && line.compare(20, marker.size(), marker) == 0) ++(*seen)[line.substr(20)];
  }
}

struct ReaderRun {
  int rotations = 0;
  long lost = 0;
  unsigned long long maxBytes = 0;
  int lines = 0;
  double medianUs = 0;
};

double Percentile(std::vector<double> v, double p);

// Lines written while a reader holds tunnel.log without delete sharing,
// until the log was rotated kReaderRotations times (or kReaderMaxLines).
ReaderRun RunWithReader(const std::string& tag) {
  ReaderRun run;
  TunnelLog::Write("log_bench " + tag + " reader start");
  std::ifstream reader(std::filesystem::path(kLogPath), std::ios::binary);
  if (!reader) {
    std::fprintf(stderr, "cannot open tunnel.log for reading\n");
    return run;
  }
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  wchar_t tmp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, tmp);
  const std::filesystem::path tmpDir(std::wstring(tmp, n));
  std::vector<std::filesystem::path> copies;
  std::vector<double> us;
  unsigned long long last = SizeOf(kLogPath);
  run.maxBytes = last;
  for (int i = 0; i < kReaderMaxLines && run.rotations < kReaderRotations; ++i) {
    std::string text = LineText(tag, "reader", i) + std::string(150, '.');
    double t0 = Now(freq);
    TunnelLog::Write(text);
    us.push_back(Now(freq) - t0);
    ++run.lines;
    unsigned long long size = SizeOf(kLogPath);
    run.maxBytes = std::max(run.maxBytes, size);
    if (size < last) {
      ++run.rotations;
      copies.push_back(tmpDir / ("log_bench_" + tag + "_old" + std::to_string(copies.size()) + ".txt"));
      if (!CopyFileW(kOldLogPath, copies.back().c_str(), FALSE))
        std::fprintf(stderr, "cannot copy tunnel.log.old: %lu\n", GetLastError());
    }
    last = size;
  }
  reader.close();

  std::map<std::string, int> seen;
  const std::string marker = "log_bench " + tag + " reader ";
  for (const auto& copy : copies) {
    CountLines(ReadAll(copy), marker, &seen);
    DeleteFileW(copy.c_str());
  }
  CountLines(ReadAll(kLogPath), marker, &seen);
  for (int i = 0; i < run.lines; ++i)
    if (seen.find(LineText(tag, "reader", i) + std::string(150, '.')) == seen.end()) ++run.lost;
  run.medianUs = Percentile(us, 0.5);
  return run;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--writer") return RunWriter(std::atoi(argv[2]), argv[3]);

  const std::string tag = "run" + std::to_string(GetCurrentProcessId()) + "x" +
                          std::to_string(GetTickCount64());
  TunnelLog::Write("log_bench " + tag + " start");

  std::vector<double> all = WriteLines(tag, "main", kSingleLines);
  double singleMedian = Percentile(all, 0.5);

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::vector<HANDLE> procs;
  std::vector<std::filesystem::path> timeFiles;
  for (int k = 0; k < kWriters; ++k) {
    std::string writerTag = tag + "-" + std::to_string(k);
    timeFiles.push_back(TimesFile(writerTag));
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --writer " + std::to_wstring(kWriterLines) +
                       L" " + std::wstring(writerTag.begin(), writerTag.end());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
      std::fprintf(stderr, "cannot start a writer: %lu\n", GetLastError());
      return 1;
    }
    CloseHandle(pi.hThread);
    procs.push_back(pi.hProcess);
  }
  WaitForMultipleObjects(static_cast<DWORD>(procs.size()), procs.data(), TRUE, 600000);
  std::vector<double> three;
  for (size_t k = 0; k < procs.size(); ++k) {
    DWORD code = 1;
    GetExitCodeProcess(procs[k], &code);
    CloseHandle(procs[k]);
    if (code != 0) std::fprintf(stderr, "writer %zu exited %lu\n", k, code);
    std::ifstream in(timeFiles[k]);
    double v;
    while (in >> v) three.push_back(v);
    in.close();
    DeleteFileW(timeFiles[k].c_str());
  }
  double threeMedian = Percentile(three, 0.5);
  all.insert(all.end(), three.begin(), three.end());

  // Every line of this run, from both files (a rotation may fall inside it).
  std::string text = ReadAll(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old") +
                     ReadAll(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log");
  std::map<std::string, int> seen;  // whole lines of this run, counted (a torn or mixed line matches nothing below)
  CountLines(text, "log_bench " + tag + " ", &seen);
  long lost = 0;
  auto check = [&](const std::string& writer, int count) {
    for (int i = 0; i < count; ++i) {
      auto it = seen.find(LineText(tag, writer, i));
      if (it == seen.end() || it->second != 1) ++lost;
    }
  };
  check("main", kSingleLines);
  for (int k = 0; k < kWriters; ++k) check("w" + std::to_string(k), kWriterLines);

  ReaderRun withReader = RunWithReader(tag);

  std::printf("one process: %d lines, median %.1f us; three processes: %d lines each, median %.1f us\n",
              kSingleLines, singleMedian, kWriterLines, threeMedian);
  std::printf("beside a reader without delete sharing: %d lines, median %.1f us\n", withReader.lines,
              withReader.medianUs);
  std::printf("log_line_median_us: %.0f\n", Percentile(all, 0.5));
  std::printf("log_line_p99_us: %.0f\n", Percentile(all, 0.99));
  std::printf("log_lines_lost: %ld\n", lost);
  std::printf("log_reader_rotations: %d\n", withReader.rotations);
  std::printf("log_reader_lost: %ld\n", withReader.lost);
  std::printf("log_reader_max_bytes: %llu\n", withReader.maxBytes);
  return 0;
}
