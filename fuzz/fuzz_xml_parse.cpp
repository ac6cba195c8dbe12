// The forgiving XML scanner on arbitrary bytes, in both white-space modes; every tree it builds is
// written back (with the declaration the XML object gives a document), and what is written reads
// back as a tree that writes the same text; its first element, detached, outlives the document it
// left and takes changes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/doc/xmltree.h"

namespace {

void writeAndDelete(sarvik::TreeNode *root, sarvik::StringBuffer &out) {
    root->ensureDocEncoding("utf-8");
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

// Reads written text back and writes it again.
void rewrite(const sarvik::StringBuffer &in, bool trim, sarvik::StringBuffer &out) {
    sarvik::TreeNode *root = sarvik::TreeNode::parseXmlBytes(in.getString(), in.getSize(), trim, false, false);
    check(root != nullptr);
    out.clear();
    writeAndDelete(root, out);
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
        // Without autoTrim an element left open at the end of the text keeps the white space that its
        // end tag would have trimmed, until the written text, complete, is read once.
        if (!trim) {
            rewrite(first, trim, second);
            first.takeSb(second);
        }
        rewrite(first, trim, second);
        check(second.equalsSb(first));
        if (TreeNode *other = TreeNode::parseXmlBytes(text, static_cast<uint32_t>(size), trim, true, true))
            detachAndChange(other);
    }
    return 0;
}
