// Starts a program in a console of its own, as a user starts it from cmd,
// without redirecting its streams; waits until the console shows a line,
// presses Ctrl-C there and reports what the console showed and how the
// program ended: for the tests that run the Windows program under Wine.
//
//   tw-win-console SECONDS LINE_PREFIX PROGRAM [ARGS...]
//
// Prints the console's lines (UTF-8), then "status 0x...". Exit status 0
// when the line appeared and the program ended after Ctrl-C, 1 otherwise,
// 2 for a wrong command line.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/environment.hpp"
#include "util/text_windows.hpp"

namespace {

std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  for (const wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// The console's text, one line per row, trailing blanks cut.
std::vector<std::wstring> console_lines(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::vector<std::wstring> lines;
  if (!GetConsoleScreenBufferInfo(console, &info)) return lines;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &read);
    line.resize(read);
    while (!line.empty() && (line.back() == L' ' || line.back() == L'\0')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tw::command_line_arguments(argc, argv);
  if (args.size() < 3) {
    std::fputs("usage: tw-win-console SECONDS LINE_PREFIX PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[0]));
  const std::wstring prefix = tw::utf16_from_utf8(args[1]);
  std::wstring command;
  for (std::size_t i = 2; i < args.size(); ++i) command += (i > 2 ? L" " : L"") + quoted(tw::utf16_from_utf8(args[i]));

  // Our own streams stay where our starter sent them; the console is new.
  FreeConsole();
  if (!AllocConsole()) {
    std::fputs("no console\n", stderr);
    return 1;
  }
  // Ctrl-C is for the program: this tool ignores it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  // Wide enough for a whole line in one row.
  SetConsoleScreenBufferSize(console, COORD{400, 400});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
    return 1;
  }
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline &&
         WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
    for (const std::wstring& line : console_lines(console)) seen = seen || line.rfind(prefix, 0) == 0;
  }
  bool ended = false;
  if (seen) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      ended = WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0;
    }
  }
  if (!ended) TerminateProcess(process.hProcess, 99);
  WaitForSingleObject(process.hProcess, 10000);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  std::string report;
  for (const std::wstring& line : console_lines(console)) report += tw::utf8_from_utf16(line) + "\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::printf("status 0x%08lX\n", status);
  std::fflush(stdout);
  return seen && ended ? 0 : 1;
}
