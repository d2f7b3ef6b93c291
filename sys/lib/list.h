// Intrusive lists. Heads and links are valid when zeroed, nothing allocates, and the caller locks.
//
//     list<T, &T::link>    link is a list_link<T>    both ends and both directions
//     hlist<T, &T::link>   link is an hlist_link<T>  one-word head; an item leaves without its head being
//     known slist<T, &T::link>   link is an slist_link<T>  a stack
//
// Range-for yields T*, and reads an item's link after the body has run. A body that unlinks or frees its
// item walks `items.removable()`, which reads the link first.
//
// Where T is still incomplete, name an accessor in place of the member and define it beside T:
//
//     inline list_link<lwp>& lwp_sibling_link(lwp*);
//     list<lwp, lwp_sibling_link> lwps;
#pragma once

#include "lib/base.h"

template <auto Link, typename T>
constexpr auto& link_of(const T* item)
{
    if constexpr (std::is_member_pointer_v<decltype(Link)>)
        return const_cast<T*>(item)->*Link;
    else
        return Link(const_cast<T*>(item));
}

// A walk from `start` by `Step` until null. With `ReadAhead` the current item may be removed.
template <typename T, auto Step, bool ReadAhead = false>
class link_walk {
public:
    explicit link_walk(T* start) { arrive(start); }

    link_walk begin() const { return *this; }
    std::nullptr_t end() const { return nullptr; }
    bool operator!=(std::nullptr_t) const { return item_ != nullptr; }
    T* operator*() const { return item_; }
    void operator++() { arrive(ReadAhead ? ahead_ : Step(item_)); }

private:
    void arrive(T* item)
    {
        item_ = item;
        if (ReadAhead && item)
            ahead_ = Step(item);
    }

    T* item_;
    T* ahead_ = nullptr;
};

// What the three kinds share: everything that only follows `next`.
template <typename T, auto Link>
class forward_links {
public:
    bool empty() const { return first_ == nullptr; }
    T* first() const { return first_; }
    static T* next(const T* item) { return link_of<Link>(item).next; }

    auto begin() const { return link_walk<T, next>(first_); }
    std::nullptr_t end() const { return nullptr; }
    auto removable() const { return link_walk<T, next, true>(first_); }

    // The first item for which `wanted(item)` holds, or null.
    template <typename Predicate>
    T* find(Predicate wanted) const
    {
        T* item = first_;
        while (item && !wanted(item))
            item = next(item);
        return item;
    }

    bool contains(const T* wanted) const
    {
        return find([&](T* item) { return item == wanted; }) != nullptr;
    }

    size_t count() const
    {
        size_t items = 0;
        for (T* item = first_; item; item = next(item))
            ++items;
        return items;
    }

protected:
    T* first_ = nullptr;
};

template <typename T>
struct list_link {
    T* next = nullptr;
    T* prev = nullptr;
};

// No item points at the head, so a head may be moved: `auto batch = std::exchange(pending, {});`
template <typename T, auto Link>
class list : public forward_links<T, Link> {
    using forward_links<T, Link>::first_;

public:
    T* last() const { return last_; }
    static T* prev(const T* item) { return link_of<Link>(item).prev; }
    auto reversed() const { return link_walk<T, prev>(last_); }

    void push_front(T* item) { insert_between(nullptr, item, first_); }
    void push_back(T* item) { insert_between(last_, item, nullptr); }

    // A null position stands for the far end: after nothing is the front, before nothing the back.
    void insert_after(T* position, T* item) { insert_between(position, item, after(position)); }
    void insert_before(T* position, T* item) { insert_between(before(position), item, position); }

    // The item's own link is left as it was.
    void remove(T* item)
    {
        auto [next, prev] = link_of<Link>(item);
        after(prev) = next;
        before(next) = prev;
    }

    // The same for the first item of a list that is known not to be empty.
    T* take_first()
    {
        T* item = first_;
        T* next = link_of<Link>(item).next;
        first_ = next;
        before(next) = nullptr;
        return item;
    }

    // Null when empty.
    T* pop_front()
    {
        T* item = first_;
        if (item)
            remove(item);
        return item;
    }

    // Puts items that the caller has already linked to each other, from `front` by `next` to `back`, in
    // front of the list; the two ends' outer links are set here.
    void push_front_chain(T* front, T* back)
    {
        link_of<Link>(front).prev = nullptr;
        link_of<Link>(back).next = first_;
        before(first_) = back;
        first_ = front;
    }

    // Moves all of `other` to the back of this list.
    void append(list& other)
    {
        if (other.empty())
            return;
        after(last_) = other.first_;
        before(other.first_) = last_;
        last_ = other.last_;
        other = {};
    }

private:
    T*& after(T* item) { return item ? link_of<Link>(item).next : first_; }
    T*& before(T* item) { return item ? link_of<Link>(item).prev : last_; }

    void insert_between(T* prev, T* item, T* next)
    {
        link_of<Link>(item) = {next, prev};
        after(prev) = item;
        before(next) = item;
    }

    T* last_ = nullptr;
};

template <typename T>
struct hlist_link {
    T* next = nullptr;
    T** referrer = nullptr; // the head's or the previous item's pointer to this item

    bool linked() const { return referrer != nullptr; }
};

// The first item points at the head, so a head that holds items must stay where it is.
// Readers that take no lock see a whole list at every moment, and may walk on from a removed item.
template <typename T, auto Link>
class hlist : public forward_links<T, Link> {
    using forward_links<T, Link>::first_;

public:
    void push_front(T* item) { insert_at(&first_, item); }
    static void insert_after(T* position, T* item) { insert_at(&link_of<Link>(position).next, item); }
    static void insert_before(T* position, T* item) { insert_at(link_of<Link>(position).referrer, item); }

    static void remove(T* item)
    {
        auto& link = link_of<Link>(item);
        if (link.next)
            link_of<Link>(link.next).referrer = link.referrer;
        *link.referrer = link.next;
        link.referrer = nullptr;
    }

    // Null when empty.
    T* pop_front()
    {
        T* item = first_;
        if (item)
            remove(item);
        return item;
    }

private:
    static void insert_at(T** referrer, T* item)
    {
        auto& link = link_of<Link>(item);
        link = {*referrer, referrer};
        if (link.next)
            link_of<Link>(link.next).referrer = &link.next;
        compiler_barrier();
        *referrer = item;
    }
};

// Takes `item` out of a chain linked through `Next` that keeps its `head` and `tail`, wherever it stands.
// Returns whether it was there.
template <auto Next, typename T>
bool unlink_from_chain(T*& head, T*& tail, T* item)
{
    T* before = nullptr;
    for (T* at = head; at; before = at, at = at->*Next) {
        if (at != item)
            continue;
        (before ? before->*Next : head) = item->*Next;
        if (tail == item)
            tail = before;
        return true;
    }
    return false;
}

template <typename T>
struct slist_link {
    T* next = nullptr;
};

template <typename T, auto Link>
class slist : public forward_links<T, Link> {
    using forward_links<T, Link>::first_;

public:
    void push_front(T* item) { link_of<Link>(item).next = std::exchange(first_, item); }

    static void insert_after(T* position, T* item)
    {
        link_of<Link>(item).next = std::exchange(link_of<Link>(position).next, item);
    }

    // Null when empty.
    T* pop_front()
    {
        T* item = first_;
        if (item)
            first_ = link_of<Link>(item).next;
        return item;
    }

    // Walks the list; the item must be on it.
    void remove(T* item)
    {
        T** referrer = &first_;
        while (*referrer != item)
            referrer = &link_of<Link>(*referrer).next;
        *referrer = link_of<Link>(item).next;
    }
};
