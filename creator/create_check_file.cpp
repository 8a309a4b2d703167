#include "creator/create_check_file.h"

#include <cstring>

#include "common/block_io.h"
#include "common/console.h"
#include "common/file_names.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/signature.h"

namespace {

constexpr std::size_t MAX_NAME = sizeof RegisterEntry{}.file_name - 1;

// Blocks taken from the reader at a time: their signatures leave in one write.
constexpr std::size_t BLOCKS_AT_ONCE = 256;

std::uint16_t crcs[BLOCKS_AT_ONCE];
std::uint8_t records[BLOCKS_AT_ONCE * SIGNATURE_SIZE];
BlockReader input;
BlockWriter output;

// A name typed on the command line must fit the register and name a file in
// the current directory.
bool name_can_be_registered(const char* name) {
  if (std::strlen(name) > MAX_NAME) {
    print_error(
        "\nError: '%s' is longer than %zu characters and cannot be "
        "registered.",
        name, MAX_NAME);
    return false;
  }
  if (std::strchr(name, '/') != nullptr) {
    print_error(
        "\nError: '%s' is not a file of the current directory and cannot be "
        "registered.",
        name);
    return false;
  }
  return true;
}

}  // namespace

void create_check_file(std::int16_t from_register, char* name,
                       std::int16_t index) {
  if (from_register == 0 ? !name_can_be_registered(name)
                         : !entry_is_local(index))
    return;
  platform::Stream* file = platform::open_stream(name, "rb");
  if (file == nullptr) {
    print_error("\nError: Cannot open file '%s'.", name);
    return;
  }
  if (from_register == 0) {
    index = register_find(name);
    if (index == -1) {
      index = register_add(name);
      print_out("\n'%s' is added to the Register.", name);
    }
    if (!entry_is_local(index)) {
      platform::close_stream(file);
      return;
    }
  }

  char check_file_name[WORKING_NAME_SIZE];
  working_file_name(check_file_name, register_table[index].check_name,
                    CHECK_EXTENSION);
  Replacement check_file;
  if (!begin_replacement(check_file, check_file_name, "wb"))
    fatal("\nError: Cannot create/open file '%s'.\n", check_file_name);

  print_out("\nProcessing file '%s' ...  ", name);
  std::int16_t progress = 0;
  reader_start(input, platform::handle_of(file));
  writer_start(output, platform::handle_of(check_file.stream));
  for (;;) {
    std::span<const std::uint8_t> run =
        view_units(input, BLOCK_SIZE, BLOCKS_AT_ONCE);
    if (input.failed) {
      // Going on would leave a check file of a shorter file than the one on
      // disk.
      abandon_replacement(check_file);
      fatal("\nError: Cannot read file '%s'; '%s' is left as it was.\n", name,
            check_file_name);
    }
    if (platform::interrupted()) {
      abandon_replacement(check_file);
      fatal(
          "\nError: Interrupted while reading '%s'; '%s' is left as it "
          "was.\n",
          name, check_file_name);
    }
    if (run.empty()) break;
    std::size_t blocks = run.size() / BLOCK_SIZE;
    block_crc16_blocks(run.data(), blocks, crcs);
    std::size_t count = blocks;
    if (run.size() % BLOCK_SIZE != 0) {
      crcs[count++] = block_crc16(run.subspan(blocks * BLOCK_SIZE));
    }
    progress = spin_progress(progress, count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t length = run.size() - i * BLOCK_SIZE;
      BlockSignature signature{
          static_cast<std::uint16_t>(length < BLOCK_SIZE ? length : BLOCK_SIZE),
          static_cast<std::uint8_t>(crcs[i] >> 8),
          static_cast<std::uint8_t>(crcs[i] & 0xFF)};
      encode_signature(signature, std::span<std::uint8_t, SIGNATURE_SIZE>(
                                      records + i * SIGNATURE_SIZE,
                                      SIGNATURE_SIZE));
    }
    write_bytes(output, {records, count * SIGNATURE_SIZE});
    if (output.failed) {
      abandon_replacement(check_file);
      fatal("\nError: Cannot write file '%s' for '%s'; it is left as it was.\n",
            check_file_name, name);
    }
  }
  platform::close_stream(file);
  if (!commit_replacement(check_file, &output))
    fatal("\nError: Cannot write file '%s' for '%s'; it is left as it was.\n",
          check_file_name, name);
}
