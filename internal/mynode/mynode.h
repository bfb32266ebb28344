#pragma once
// Composition of the node: its boot flags, tasks and the applications of this program.

namespace mynode {

// Parses the boot flags of every record and logs the boot notice.
int Main(int argc, char** argv);

}  // namespace mynode
