// The floor of one link exchange: the poll's two 8-byte reads written by hand into a request
// block of our own and handed to the server with one SendMessageTimeoutA, with no client
// library between. What the server and the system cost for an exchange, and nothing more.
#pragma once

#include <windows.h>

class FloorExchange {
 public:
  FloorExchange() = default;
  ~FloorExchange();
  FloorExchange(const FloorExchange&) = delete;
  FloorExchange& operator=(const FloorExchange&) = delete;

  // Finds the server's window and makes the block and the atom naming it.
  bool open();
  // One exchange of the two reads; the speeds are written only when the server served them.
  bool exchange(double& speed1, double& speed2);
  void close();

 private:
  HWND server_ = nullptr;
  UINT message_ = 0;
  ATOM atom_ = 0;
  HANDLE mapping_ = nullptr;
  unsigned char* view_ = nullptr;
};
