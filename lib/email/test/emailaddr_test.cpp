// Address syntax, normalisation and domains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "email/EmailAddr.h"
#include "email/settings.h"

using namespace Email;

namespace {

/* ok - the checked form of text, or "(null)". */
std::string ok(const std::string &text, bool nullAllowed = false)
{
    // addrOkay works on a writable char buffer, so the const text is copied first, and the
    // returned pointer is turned into a std::string before that copy is destroyed.
    std::string copy = text;
    char *r = EmailAddr::addrOkay(copy.data(), nullAllowed);
    // A rejected address comes back as null and is mapped to "(null)", so a refusal compares like
    // any other expected string.
    return r ? r : "(null)";
}

}  // namespace

// The table shows that source-route hops before ':' are dropped, text after the closing '>' is
// cut, an unbracketed address is returned unchanged, "<>" passes only when nullAllowed is set, and
// a domain literal needs four octets.
TEST(EmailAddr, SyntaxCheck)
{
    struct Case {
        const char *in, *out;
        bool nullAllowed;
    } cases[] = {
        {"<@hop1.test,@hop2.test:user@example.test>", "<user@example.test>", false},
        {"<>", "<>", true},
        {"<>", "(null)", false},
        {"_x@example.test", "(null)", false},
        {"<_x@example.test>", "<_x@example.test>", false},
        {"<\"a b\"@example.test>", "<\"a b\"@example.test>", false},
        {"<a b@example.test>", "(null)", false},
        {"<user@[10.1.2.3]>", "<user@[10.1.2.3]>", false},
        {"<user@[1.2.3]>", "(null)", false},
        {"<user@example.test> SIZE=10", "<user@example.test>", false},
        {"user@example.test", "user@example.test", false},
        {"<user@-bad.test>", "(null)", false},
        {"<user@exa_mple.test>", "(null)", false},
        {"<user@>", "(null)", false},
        {"<user@example.test", "(null)", false},
        {"<a\\\"b@example.test>", "<a\\\"b@example.test>", false},
        {"<a\x01@example.test>", "(null)", false},
        {"noat", "(null)", false},
    };
    // Streaming c.in into the failure message names the input that failed.
    for (const Case &c : cases)
        EXPECT_EQ(ok(c.in, c.nullAllowed), c.out) << c.in;
}

TEST(EmailAddr, PathLengthIsEnforcedWhenAccepted)
{
    // Accepted size: 1 + 64 + 1 + 185 + 1 = 252 characters, which is within the 256 that the
    // ASSERT checks.
    std::string local(64, 'a');
    std::string domain = std::string(180, 'b') + ".test";
    std::string fits = "<" + local + "@" + domain + ">";
    ASSERT_LE(fits.size(), 256u);
    EXPECT_EQ(ok(fits), fits);
    // Here the domain grows to 205 characters, so the path is 272 and must be refused.
    std::string tooLong = "<" + local + "@" + std::string(200, 'c') + ".test>";
    EXPECT_EQ(ok(tooLong), "(null)");
    // The 300-character local part alone is too long, even without brackets.
    EXPECT_EQ(ok(std::string(300, 'd') + "@example.test"), "(null)");
}

TEST(EmailAddr, NormalisationAndDomain)
{
    // defaultDomain is a global, so its value is saved here and restored below, where the next
    // tests can see it again.
    const char *saved = mailscanGlobals::defaultDomain;
    mailscanGlobals::defaultDomain = "corp.test";
    // An address with no '@' gets "." and the default domain appended, then brackets; a display
    // name before '<' and text after '>' are dropped.
    EXPECT_STREQ(EmailAddr("user", nullptr, IDS_NO_REASON).text(), "<user.corp.test>");
    EXPECT_STREQ(EmailAddr("<user>.x", nullptr, IDS_NO_REASON).text(), "<user.corp.test>");
    EXPECT_STREQ(EmailAddr("Name <u@a.test>", nullptr, IDS_NO_REASON).text(), "<u@a.test>");
    EXPECT_STREQ(EmailAddr("<>", nullptr, IDS_NO_REASON).text(), "<>");
    // With an empty default domain only the brackets are added.
    mailscanGlobals::defaultDomain = "";
    EXPECT_STREQ(EmailAddr("user", nullptr, IDS_NO_REASON).text(), "<user>");
    mailscanGlobals::defaultDomain = saved;
    // A 3000-character input is cut to 2048 characters of text.
    std::string huge(3000, 'x');
    EXPECT_EQ(std::string(EmailAddr(huge.c_str(), nullptr, IDS_NO_REASON).text()).size(), 2048u);

    char domain[256];
    EmailAddr a("<u@example.test>", nullptr, IDS_NO_REASON);
    ASSERT_TRUE(a.GetDomain(domain));
    EXPECT_STREQ(domain, "example.test");
    // Writing straight into the address buffer shows that GetDomain stops at the first '>' and
    // ignores the extra ones.
    std::strcpy(a.address, "<u@example.test>>>");
    ASSERT_TRUE(a.GetDomain(domain));
    EXPECT_STREQ(domain, "example.test");
    EXPECT_FALSE(EmailAddr("<nodomain>", nullptr, IDS_NO_REASON).GetDomain(domain));

    // The inner address becomes next of the outer one and keeps IDS_RTS550 as its reason.
    EmailAddr *chain =
        new EmailAddr("<a@x.test>", new EmailAddr("<b@y.test>", nullptr, IDS_RTS550), ACTION_OKA);
    EmailAddr *c = EmailAddr::copy(chain);
    EXPECT_STREQ(c->next->text(), "<b@y.test>");
    EXPECT_EQ(c->next->reason, IDS_RTS550);
    EXPECT_EQ(EmailAddr::copy(nullptr), nullptr);
    // Each chain is freed node by node, saving next before delete, so the copy must own nodes
    // separate from the original.
    for (EmailAddr *list : {chain, c})
        while (list) {
            EmailAddr *n = list->next;
            delete list;
            list = n;
        }
}
