#pragma once
// Offline process mode: a raw recording (32-bit float mono 48 kHz, no header)
// run through the voice chain and written as a mono 32-bit float WAV file.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tw {

// Main thread, before anything else runs. Reads in_path whole, processes it
// in blocks of 64 samples with the default voice settings (volume = gain
// when given, dB) and writes out_path. Prints the summary line on out, or
// "can't read ..." / "write failed: ..." on err. Returns the exit status:
// 0 on success, 1 on failure.
int process_file(const std::string& in_path, const std::string& out_path, std::optional<float> gain,
                 std::FILE* out = stdout, std::FILE* err = stderr);

// The 44-byte header of a WAV file holding n samples. Sizes that do not fit
// the 32-bit fields are written as 0xFFFFFFFF ("to the end of the file").
std::array<unsigned char, 44> wav_header(std::uint64_t n);

}  // namespace tw
