// Documents detached from one parsed document share the blocks its nodes lie in; each may go on a
// thread of its own, while the others are still read, and the blocks go with the last of them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "doctest.h"

using namespace sarvik;

TEST(XmlThreads, DocumentsSharingParsedBlocksGoOnTheirOwnThreads) {
    constexpr int kParts = 8;
    std::string text = "<r>";
    for (int i = 0; i < kParts; ++i)
        text += "<part n='" + std::to_string(i) + "'><t>text " + std::to_string(i) + "</t></part>";
    auto root = doctest::parseXml(text + "</r>");
    ASSERT_NE(root, nullptr);
    std::vector<TreeNode *> parts;
    for (int i = 0; i < kParts; ++i) {
        TreeNode *part = root->getChild(0);
        ASSERT_NE(part->removeFromTree(false), nullptr);
        parts.push_back(part);
    }
    std::atomic<int> intact{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParts; ++i) {
        threads.emplace_back([part = parts[static_cast<size_t>(i)], i, &intact] {
            const std::string n = std::to_string(i);
            if (doctest::writeXml(part, true, true) == "<part n=\"" + n + "\"><t>text " + n + "</t></part>") ++intact;
            delete part->getDocument();
        });
    }
    root.reset();
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(intact.load(), kParts);
}
