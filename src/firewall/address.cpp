/*
 * Validates values before they become iptables arguments. Block addresses go through a character
 * filter, inet_pton and a strict prefix check; protocol names are checked by character class
 * alone.
 */
#include "firewall/address.hpp"

#include <arpa/inet.h>

#include <string>

namespace firewall {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool ValidBlockAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string_view addr = text;
  std::string_view prefix;
  bool hasPrefix = false;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    prefix = text.substr(slash + 1);
    hasPrefix = true;
  }
  // The character filter runs before inet_pton, so blanks, '%' zone suffixes and signs fail here.
  for (char c : addr)
    if (!(IsAlnum(c) || c == '.' || c == ':')) return false;
  std::string a(addr);
  unsigned char buf[16];
  int bits;
  if (inet_pton(AF_INET, a.c_str(), buf) == 1)
    bits = 32;
  else if (inet_pton(AF_INET6, a.c_str(), buf) == 1)
    bits = 128;
  else
    return false;
  if (!hasPrefix) return true;
  if (prefix.empty() || prefix.size() > 3) return false;
  // Rejects "08" and "00" but keeps "0".
  if (prefix.size() > 1 && prefix[0] == '0') return false;
  int n = 0;
  for (char c : prefix) {
    if (!IsDigit(c)) return false;
    n = n * 10 + (c - '0');
  }
  return n <= bits;
}

bool PlainProtocol(std::string_view text) {
  if (text.empty() || text.size() > 32 || !IsAlnum(text[0])) return false;
  for (char c : text)
    if (!(IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '+')) return false;
  return true;
}

}  // namespace firewall
