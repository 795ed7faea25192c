// Serves one file through the video server's "/file" route until standard input closes; prints
// the file's address first. For bench/video_file_serving.sh.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/main_loop.h"
#include "video/sim_window_source.h"
#include "video/video_stream_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: video_serve_file FILE\n");
    return 2;
  }
  vornek::PumpableMainLoop loop;
  vornek::VideoStreamServer::Options options;
  options.advertise = false;
  auto server = vornek::VideoStreamServer::create(
      loop, std::make_shared<vornek::video::SimWindowSource>(false), options);
  server->setManualFile(std::filesystem::path(argv[1]));
  server->start();
  loop.runUntil([&] { return server->boundPortForTesting() != 0; });
  std::printf("http://127.0.0.1:%u/file?t=%s\n", server->boundPortForTesting(),
              server->accessToken().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  return 0;
}
