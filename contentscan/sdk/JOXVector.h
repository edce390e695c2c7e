/* JOXVector - the list template the loader's lists are built on.
 *
 * Holds pointers and never owns what they point to.  at and operator[]
 * index without a bounds check: callers stay below size(). */
#ifndef JOX_VECTOR_H
#define JOX_VECTOR_H

#include <algorithm>
#include <vector>

namespace joxsdk {

template <class T>
class JOXVector {
public:
    JOXVector() = default;
    JOXVector(const JOXVector &) = delete;
    JOXVector &operator=(const JOXVector &) = delete;

    virtual const T &at(long index) const { return m_items[static_cast<size_t>(index)]; }
    virtual T &at(long index) { return m_items[static_cast<size_t>(index)]; }
    virtual const T &operator[](long index) const { return m_items[static_cast<size_t>(index)]; }
    virtual T &operator[](long index) { return m_items[static_cast<size_t>(index)]; }
    virtual long size() { return static_cast<long>(m_items.size()); }
    virtual void clear() { m_items.clear(); }
    virtual void push_back(const T &value) { m_items.push_back(value); }
    virtual ~JOXVector() = default;

protected:
    std::vector<T> m_items;
};

class JOXExtensibleComponent;
class IJOXScanner;
class IJOXScanResult;

class JOXExtensibleComponentList : public JOXVector<JOXExtensibleComponent *> {};
class JOXScanResultList : public JOXVector<IJOXScanResult *> {};

class JOXPolScannerList : public JOXVector<IJOXScanner *> {
public:
    /* HasScanner - whether that pointer is an element. */
    bool HasScanner(IJOXScanner *scanner)
    {
        return std::find(m_items.begin(), m_items.end(), scanner) != m_items.end();
    }
};

}  // namespace joxsdk

#endif
