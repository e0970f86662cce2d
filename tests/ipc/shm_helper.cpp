// A second process for the shared-memory tests.
//   ipc_shm_helper write NAME VALUE   open NAME, write VALUE, exit
//   ipc_shm_helper read NAME          open NAME, print its value
//   ipc_shm_helper peek NAME          create (or join) NAME, print its value
//   ipc_shm_helper hold NAME VALUE    create NAME, write VALUE, print "ready",
//                                     then wait to be killed
// Exit status 0 on success, 2 on an ipc error, 3 on bad usage.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "ipc/shared_memory.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        return 3;
    }
    const std::string mode = argv[1];
    const std::string name = argv[2];
    try {
        if (mode == "write" && argc == 4) {
            auto memory = ipc::SharedMemory<std::uint64_t>::open(name);
            memory.write(std::stoull(argv[3], nullptr, 0));
            return 0;
        }
        if (mode == "read" && argc == 3) {
            auto memory = ipc::SharedMemory<std::uint64_t>::open(name);
            std::printf("%llu\n", static_cast<unsigned long long>(memory.read()));
            return 0;
        }
        if (mode == "peek" && argc == 3) {
            auto memory = ipc::SharedMemory<std::uint64_t>::create(name);
            std::printf("%llu\n", static_cast<unsigned long long>(memory.read()));
            return 0;
        }
        if (mode == "hold" && argc == 4) {
            auto memory = ipc::SharedMemory<std::uint64_t>::create(name);
            memory.write(std::stoull(argv[3], nullptr, 0));
            std::printf("ready\n");
            std::fflush(stdout);
            for (;;) {
                pause();
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 3;
}
