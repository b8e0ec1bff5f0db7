// Reads a system message box another program shows, as a user would read it,
// and dismisses it: for the tests that run the Windows program under Wine.
//
//   tw-win-dialog TITLE TEXT_PREFIX SECONDS
//
// Waits up to SECONDS for a dialog box titled TITLE whose text starts with
// TEXT_PREFIX, prints its text as UTF-8 on standard output and presses its
// button. Exit status 0 when found, 1 when not, 2 for a wrong command line.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/environment.hpp"
#include "util/text_windows.hpp"

namespace {

std::wstring text_of(HWND window) {
  std::vector<wchar_t> buffer(4096);
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                           2000, &length)) {
    return {};
  }
  return std::wstring(buffer.data(), length);
}

std::wstring class_of(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

struct Dialog {
  HWND window = nullptr;
  std::wstring text;
  HWND button = nullptr;
};

Dialog find(const std::wstring& title, const std::wstring& prefix) {
  struct Search {
    const std::wstring& title;
    const std::wstring& prefix;
    Dialog found;
  } search{title, prefix, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        if (class_of(window) != L"#32770" || text_of(window) != s.title) return TRUE;
        Dialog dialog{window, {}, nullptr};
        EnumChildWindows(
            window,
            [](HWND child, LPARAM inner) -> BOOL {
              auto& d = *reinterpret_cast<Dialog*>(inner);
              const std::wstring kind = class_of(child);
              if (kind == L"Static" && d.text.empty()) d.text = text_of(child);
              if (kind == L"Button" && d.button == nullptr) d.button = child;
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&dialog));
        if (dialog.text.rfind(s.prefix, 0) != 0) return TRUE;
        s.found = dialog;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tw::command_line_arguments(argc, argv);
  if (args.size() != 3) {
    std::fputs("usage: tw-win-dialog TITLE TEXT_PREFIX SECONDS\n", stderr);
    return 2;
  }
  const std::wstring title = tw::utf16_from_utf8(args[0]);
  const std::wstring prefix = tw::utf16_from_utf8(args[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[2]));
  for (;;) {
    const Dialog dialog = find(title, prefix);
    if (dialog.window != nullptr && dialog.button != nullptr) {
      const std::string text = tw::utf8_from_utf16(dialog.text) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      // The button's own command, as a click on it sends (a click proper
      // needs the dialog to be the active window).
      const int id = GetDlgCtrlID(dialog.button);
      PostMessageW(dialog.window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(dialog.button));
      return 0;
    }
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
