// The forgiving XML scanner on arbitrary bytes, in both white-space modes; every tree it builds is
// written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sdk/core/log.h"
#include "sdk/doc/xmltree.h"

namespace {

void writeAndDelete(sarvik::TreeNode *root, sarvik::StringBuffer &out) {
    root->serialize(false, out, 0, 0, false);
    delete root->getDocument();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    for (bool trim : {true, false}) {
        TreeNode *root = TreeNode::parseXmlBytes(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size),
                                                 trim, false, false);
        if (!root) continue;
        StringBuffer first, second;
        root->searchForTag(nullptr, "*:x");
        writeAndDelete(root, first);
        TreeNode *again = TreeNode::parseXmlBytes(first.getString(), first.getSize(), trim, false, false);
        if (!again) __builtin_trap();
        writeAndDelete(again, second);
    }
    return 0;
}
