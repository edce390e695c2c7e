/* JOXScanHostFactory - format-plug-in discovery and host choice. */
#include "JOXScanHostFactory.h"

#include "JOXRulebookErrors.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_query;
using joxsdk::JOXExtensibleComponent;

namespace rulebook {

namespace {

/* Candidate - one reference on a cloned format object, released unless
 * handed out with take(). */
class Candidate {
public:
    Candidate() = default;
    ~Candidate() { reset(); }
    Candidate(const Candidate &) = delete;
    Candidate &operator=(const Candidate &) = delete;

    // Releases the reference held on the current root, then adopts the new pair. Any exception
    // from the plug-in is swallowed, so the destructor never throws. Only the root is ever
    // released; the host pointer is never released through Candidate.
    void reset(JOXExtensibleComponent *root = nullptr, IJOXScanHost *host = nullptr)
    {
        if (m_pRoot != nullptr) {
            try {
                m_pRoot->Release();
            } catch (...) {
            }
        }
        m_pRoot = root;
        m_pHost = host;
    }
    void swap(Candidate &other)
    {
        // Moves ownership without any Release. A clone enters chosen, firstYes or fallback this
        // way, and whatever those held lands in clone, which releases it when the loop iteration
        // ends.
        std::swap(m_pRoot, other.m_pRoot);
        std::swap(m_pHost, other.m_pHost);
    }
    // Hands the root's reference to the caller through the host pointer. Both fields are cleared
    // first, so the destructor no longer releases it.
    IJOXScanHost *take()
    {
        IJOXScanHost *host = m_pHost;
        m_pRoot = nullptr;
        m_pHost = nullptr;
        return host;
    }
    // Emptiness is judged by the root alone.
    bool empty() const { return m_pRoot == nullptr; }
    IJOXScanHost *host() const { return m_pHost; }

private:
    JOXExtensibleComponent *m_pRoot = nullptr;
    IJOXScanHost *m_pHost = nullptr;
};

}  // namespace

/* JOXScanHostFactory - discover the format plug-ins; one of them must
 * offer "DefaultFormatPlugin". */
JOXScanHostFactory::JOXScanHostFactory(const wchar_t *directory, IJOXError &error)
{
    // Discovery may succeed yet leave a warning in error. Only an error of level JOXERR_ERROR or
    // above makes the factory unusable here.
    bool scanned = m_plugins.GetPlugins(directory, L"EFMT", "IJOXScanHost", error);
    m_bOK = scanned && !(error.IsError() && error.GetLevel() >= IJOXError::JOXERR_ERROR);
    if (m_bOK && !m_plugins.HasComponentType("DefaultFormatPlugin")) {
        m_bOK = false;
        error.Clear();
        raise(error, PL_ERR_NO_DEFAULT_PLUGIN, "PL_MODNAME", "ERR_NO_DEFAULT_PLUGIN");
        attribute(error, "ATT_PLUGINPATH", directory != nullptr ? directory : L"");
        attribute(error, "ATT_PLUGINCLASSNAME", L"DefaultFormatPlugin");
    }
}

/* DelegateToScanHost - by name when a component type is given, else by
 * CanRepresent: 2 at once, else the first 1, else the last 3. */
IJOXScanHost *JOXScanHostFactory::DelegateToScanHost(IJOXStreamTransport &stream, IJOXError &error,
                                                     const char *componentType)
{
    // An empty string counts as no name, so CanRepresent decides instead.
    bool byName = componentType != nullptr && componentType[0] != '\0';
    Candidate chosen;
    Candidate firstYes;
    Candidate fallback;
    long pluginPosition = 0;
    // Both loops stop once chosen holds a clone, so a CanRepresent answer of 2, or a name match,
    // ends the whole search early.
    for (JOXPlugin *plugin = m_plugins.FindFirstPlugin(pluginPosition); plugin != nullptr && chosen.empty();
         plugin = m_plugins.FindNextPlugin(pluginPosition)) {
        long position = 0;
        for (JOXExtensibleComponent *prototype = plugin->FindFirstObject(position);
             prototype != nullptr && chosen.empty(); prototype = plugin->FindNextObject(position)) {
            if (prototype->QueryInterface("IJOXScanHost") == nullptr)
                continue;
            // Declared inside the loop, so every clone not swapped out is released by its
            // destructor at each continue or at the end of the iteration.
            Candidate clone;
            JOXExtensibleComponent *root = prototype->Clone();
            if (root == nullptr)
                continue;
            clone.reset(root, jox_query<IJOXScanHost>(root, "IJOXScanHost"));
            // A clone without the interface, or whose InstanceInit fails, is dropped here.
            // InstanceInit may have written into error.
            if (clone.host() == nullptr || !clone.host()->InstanceInit(&error))
                continue;
            if (byName) {
                // The first clone whose root answers to componentType wins.
                if (root->QueryInterface(componentType) != nullptr)
                    chosen.swap(clone);
                continue;
            }
            // Trace for answers 1, 3, 1, 3: firstYes keeps the first 1 (the second 1 is released
            // with its clone), and fallback ends with the last 3, because the earlier 3 is swapped
            // into clone and released.
            switch (clone.host()->CanRepresent(stream)) {
            case 2:
                chosen.swap(clone);
                break;
            case 1:
                if (firstYes.empty())
                    firstYes.swap(clone);
                break;
            case 3:
                fallback.swap(clone);
                break;
            default:
                break;
            }
        }
    }
    if (chosen.empty())
        chosen.swap(firstYes.empty() ? fallback : firstYes);
    if (chosen.empty())
        return nullptr;
    // The chosen host is prepared from the stream before it is handed out.
    chosen.host()->SetupFromStream(&stream);
    return chosen.take();
}

}  // namespace rulebook
