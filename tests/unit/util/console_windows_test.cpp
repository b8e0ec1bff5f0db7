// A console takes the program's lines as UTF-16, whatever its code page, so
// the arrows and signs of the console lines show as themselves.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "util/console.hpp"

namespace tw {
namespace {

TEST(ConsoleLines, AConsoleGetsTheLineAsUtf16) {
  // A console of the test's own, as the program attaches to its starter's.
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here";
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  // A code page without any of these characters: UTF-8 bytes written as
  // they are would show as other characters.
  ::SetConsoleOutputCP(437);
  CONSOLE_SCREEN_BUFFER_INFO before{};
  if (!::GetConsoleScreenBufferInfo(console, &before)) {
    // Wine's console without a display has no screen buffer to read back.
    ::CloseHandle(console);
    ::FreeConsole();
    GTEST_SKIP() << "the console has no screen buffer here (Wine needs a display for one)";
  }
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  write_line(stdout, "phone a1 \u2192 slot 0 \u26A0 \u25B6");
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);

  const std::wstring expected = L"phone a1 \u2192 slot 0 \u26A0 \u25B6";
  std::wstring shown(expected.size(), L'\0');
  DWORD read = 0;
  const COORD start{0, before.dwCursorPosition.Y};
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(console, shown.data(), static_cast<DWORD>(shown.size()), start, &read));
  shown.resize(read);
  EXPECT_EQ(shown, expected);
  CONSOLE_SCREEN_BUFFER_INFO after{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(console, &after));
  EXPECT_EQ(after.dwCursorPosition.X, 0) << "the line feed ends the line";
  EXPECT_EQ(after.dwCursorPosition.Y, before.dwCursorPosition.Y + 1);
  ::CloseHandle(console);
  ::FreeConsole();
}

}  // namespace
}  // namespace tw
