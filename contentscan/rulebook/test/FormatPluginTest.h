// FormatPluginTest - the fixture of the format plug-ins' tests: a private
// plug-in directory that the test fills, the loader over it and a policy
// whose test scanner acts on five marker words; Scan drives one stream
// through the policy as the mail daemon does and collects the answer.
#ifndef RULEBOOK_FORMAT_PLUGIN_TEST_H
#define RULEBOOK_FORMAT_PLUGIN_TEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "JOXRulebook.h"
#include "JOXScanPolicy.h"
#include "RulebookTestDir.h"
#include "support/MemoryStream.h"

/* PluginOutcome - what one scan answered and left behind. */
struct PluginOutcome {
    joxsdk::ScanAction action = joxsdk::JOX_SCAN_FAILED;
    std::string bytes;   // the input stream afterwards
    std::string output;  // the output stream, when one was given
    unsigned long errorId = 0;
    int errorLevel = 0;
    std::vector<std::string> findings;  // "name@context"
};

class FormatPluginTest : public ::testing::Test {
protected:
    /* Load - the loader over m_dir, which the caller has filled, and the
     * test scanner's policy under the given name. */
    void Load(const std::string &policyName)
    {
        setenv("JOX_LANG", "en_GB", 1);
        m_loader = rulebook::JOXRulebook::Create(m_dir.WPath().c_str());
        ASSERT_FALSE(m_loader->LoadedOK()->IsError());
        m_policy = reinterpret_cast<rulebook::JOXScanPolicy *>(m_loader->CreateScanPolicy());
        const std::string policy =
            "<?xml version=\"1.0\"?>\n<Policy name=\"" + policyName +
            "\" maxdepth=\"8\">\n  <TestScanner>\n"
            "    <Word text=\"marker-virus\" name=\"W32/Marker\" action=\"replace\"/>\n"
            "    <Word text=\"repair-me\" name=\"Fixable\" action=\"repair\"/>\n"
            "    <Word text=\"break-me\" name=\"Broken\" action=\"fail\"/>\n"
            "    <Word text=\"hold-me\" name=\"Held\" action=\"nowrite\"/>\n"
            "    <Word text=\"notable\" name=\"Noted\" action=\"log\"/>\n"
            "  </TestScanner>\n</Policy>\n";
        ASSERT_TRUE(m_policy->LoadXMLFromFile(m_dir.Write("policy.xml", policy).c_str()));
    }

    void TearDown() override
    {
        if (m_policy != nullptr)
            m_policy->Release();
        if (m_loader != nullptr)
            m_loader->Release();
        unsetenv("JOX_LANG");
    }

    /* ScanStream - input (and output, when given) through the policy as the
     * format object named; the host's answer, the error and the findings. */
    PluginOutcome ScanStream(MemoryStream &input, const char *format, MemoryStream *output = nullptr)
    {
        PluginOutcome outcome;
        EXPECT_TRUE(m_policy->SetInputStream(input, format));
        if (output != nullptr)
            m_policy->SetOutputStream(*output);
        joxsdk::IJOXScanHost *host = m_policy->GetScanHost();
        if (host == nullptr)
            return outcome;
        outcome.action = host->Scan(*m_policy);
        host->Release();
        outcome.errorId = m_policy->GetError()->IsError() ? m_policy->GetError()->GetID() : 0;
        outcome.errorLevel = m_policy->GetError()->GetLevel();
        long position = 0;
        for (joxsdk::IJOXScanResult *result = m_policy->FindFirstScanResult(position, nullptr);
             result != nullptr; result = m_policy->FindNextScanResult(position, nullptr)) {
            wchar_t names[256];
            wchar_t where[512] = L"";
            result->GetInfectionList(names, 256, L';');
            result->GetScanPolContext()->GetScanContextString(where, 512, L'/', L':');
            std::wstring text = std::wstring(names) + L"@" + where;
            outcome.findings.emplace_back(text.begin(), text.end());
        }
        m_policy->ReleaseStream();
        outcome.bytes = input.Bytes();
        if (output != nullptr)
            outcome.output = output->Bytes();
        return outcome;
    }

    RulebookTestDir m_dir;
    rulebook::JOXRulebook *m_loader = nullptr;
    rulebook::JOXScanPolicy *m_policy = nullptr;
};

#endif
