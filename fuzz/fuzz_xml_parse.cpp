// The forgiving XML scanner on arbitrary bytes, in both white-space modes; every tree it builds is
// written back and read again, and its first element, detached, outlives the document it left and
// takes changes.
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

// The parsed blocks stay with the detached subtree when its old document goes.
void detachAndChange(sarvik::TreeNode *root) {
    using namespace sarvik;
    TreeNode *part = root->getChild(0);
    const bool detached = part && part->removeFromTree(false);
    delete root->getDocument();
    if (!detached) return;
    StringBuffer out, taken;
    part->serialize(true, out, 0, 0, true);
    StringBuffer name("n");
    part->addAttribute(name, "v", 1, false, false);
    part->removeAttribute("n");
    if (TreeNode *child = part->getChild(0)) {
        child->takeContent(taken);
        child->setCdata(!child->isCdata());
    }
    part->setContent("c");
    TreeNode::createChild(part, "*,first", "f");
    writeAndDelete(part, out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sarvik;
    for (bool trim : {true, false}) {
        const char *text = reinterpret_cast<const char *>(data);
        TreeNode *root = TreeNode::parseXmlBytes(text, static_cast<uint32_t>(size), trim, false, false);
        if (!root) continue;
        StringBuffer first, second;
        root->searchForTag(nullptr, "*:x");
        writeAndDelete(root, first);
        TreeNode *again = TreeNode::parseXmlBytes(first.getString(), first.getSize(), trim, false, false);
        if (!again) __builtin_trap();
        writeAndDelete(again, second);
        if (TreeNode *other = TreeNode::parseXmlBytes(text, static_cast<uint32_t>(size), trim, true, true))
            detachAndChange(other);
    }
    return 0;
}
