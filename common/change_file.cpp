#include "common/change_file.h"

bool carries_data(std::uint8_t kind) {
  return kind == CHG_APPEND || kind == CHG_REPLACE;
}

void write_change_record(BlockWriter& writer, std::uint8_t kind,
                         std::uint16_t length, const std::uint8_t* data,
                         ExtractTotals& totals) {
  std::uint8_t header[CHANGE_HEADER_SIZE];
  header[0] = kind;
  header[1] = static_cast<std::uint8_t>(length & 0xFF);
  header[2] = static_cast<std::uint8_t>(length >> 8);
  write_bytes(writer, header);
  totals.bytes_written += static_cast<std::int64_t>(CHANGE_HEADER_SIZE);
  if (carries_data(kind)) {
    totals.changed = 1;
    write_bytes(writer, {data, length});
    totals.bytes_written += length;
  }
}

HeaderRead read_change_header(BlockReader& reader, ChangeHeader& header) {
  std::uint8_t bytes[CHANGE_HEADER_SIZE];
  int n = read_bytes(reader, bytes);
  if (n < 0) return HeaderRead::failed;
  if (n == 0) return HeaderRead::end_of_file;
  if (n < static_cast<int>(CHANGE_HEADER_SIZE)) return HeaderRead::cut_short;
  header.kind = bytes[0];
  header.length = static_cast<std::uint16_t>(bytes[1] | bytes[2] << 8);
  return HeaderRead::record;
}
