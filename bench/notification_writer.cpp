// Writes N notification lines of an agent's message stream to standard
// output, then exits: notification_writer N

#include <cstdio>
#include <cstdlib>
#include <string>

// Lines gather in one buffer that goes to stdout in blocks of nearly 1 MiB; a missing or
// non-numeric count writes nothing.
int main(int argc, char **argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    std::string buffer;
    buffer.reserve(1 << 20);
    for (long index = 0; index < count; ++index) {
        buffer += R"({"method":"item/agentMessage/delta","params":{"threadId":"thr_5f0c2a9e41b7","turnId":"turn_)";
        // A hundred deltas share a turn: index 250 gives turn_2 and msg_250.
        buffer += std::to_string(index / 100);
        buffer += R"(","itemId":"msg_)";
        buffer += std::to_string(index);
        buffer += R"(","delta":"The quick brown fox jumps over the lazy dog; café ✓ and so on.","final":false}})";
        buffer += '\n';
        // One line is shorter than 512 bytes, so appending never outgrows the reserved capacity.
        if (buffer.size() >= (1 << 20) - 512) {
            std::fwrite(buffer.data(), 1, buffer.size(), stdout);
            buffer.clear();
        }
    }
    // Writes the last, partly filled block.
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
    return 0;
}
