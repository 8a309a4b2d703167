#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// What the fuzz targets share: a private working directory, its files, and
// a clean start for every input.
namespace fuzz_support {

// From LLVMFuzzerInitialize: makes a fresh temporary directory the current
// directory for the rest of the process (removed at exit). The fuzzer reads
// its corpus and writes its artifacts after that, so relative paths among
// the arguments are made absolute first, and artifacts go where the fuzzer
// was started unless -artifact_prefix says otherwise.
void enter_work_directory(int* argc, char*** argv);

// Before every input: removes every file of the working directory, resets
// the platform layer and empties the register table, as at the start of a
// program.
void start_input();

void write_file(const char* name, const std::uint8_t* data, std::size_t size);
inline void write_file(const char* name, const std::string& bytes) {
  write_file(name, reinterpret_cast<const std::uint8_t*>(bytes.data()),
             bytes.size());
}

// Every regular file of the working directory, name to bytes.
std::map<std::string, std::string> files();

// Prints what went wrong with the input and aborts, so that the fuzzer keeps
// the input as a crash.
[[noreturn]] void fail(const char* what);

// Cuts the input in two: a 16-bit length (low byte first), that many bytes
// (fewer where the input ends), and the rest.
void split_input(const std::uint8_t* data, std::size_t size, std::string& first,
                 std::string& rest);

}  // namespace fuzz_support
