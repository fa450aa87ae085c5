// Beast is compiled once, here, instead of in every file that includes it.
//
// One function of the library is replaced: unmasking, which the library does
// one byte at a time and which then costs more than any other step of taking
// in a large client message. The definitions below take the place of the
// library's own (its file is skipped through its include guard) and XOR
// eight bytes at a time, with the same handling of a partial group: the key
// is rotated by the bytes left over, so that the next piece of the same
// frame continues with the right key byte.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/websocket/detail/mask.hpp>

#include <cstdint>
#include <cstring>

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = (key >> 0) & 0xff;
  prepared[1] = (key >> 8) & 0xff;
  prepared[2] = (key >> 16) & 0xff;
  prepared[3] = (key >> 24) & 0xff;
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto n = b.size();
  auto* p = static_cast<unsigned char*>(b.data());
  // The key twice, in memory order: XOR-ing a word applies key[0..3] twice.
  std::uint64_t wide;
  std::memcpy(&wide, key.data(), 4);
  std::memcpy(reinterpret_cast<unsigned char*>(&wide) + 4, key.data(), 4);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    word ^= wide;
    std::memcpy(p, &word, 8);
  }
  if (n >= 4) {
    for (int i = 0; i < 4; ++i) p[i] ^= key[i];
    p += 4;
    n -= 4;
  }
  if (n > 0) {
    for (std::size_t i = 0; i < n; ++i) p[i] ^= key[i];
    const prepared_key old = key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = old[(i + n) % key.size()];
  }
}

}  // namespace boost::beast::websocket::detail

#include <boost/beast/src.hpp>
