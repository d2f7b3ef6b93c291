/*
 * Exercises form_driver with stubs in place of the field functions and wrefresh. Several stubs
 * append a word to a shared trace, while two globals choose what the validation and first-field
 * stubs return. The fixture resets those globals and links three fields into a ring on a posted
 * form of two pages. Its helper clears the trace, sends one request, checks the result code and
 * returns the words in call order.
 */
#include <gtest/gtest.h>

#include "libform/form.h"

// The least field module: fields hold two characters, and every call leaves a word in the trace.

static constexpr int FIELD_COUNT = 3;
static std::string trace, contents[FIELD_COUNT];
static int validity, first_field_result;

static int traced(const std::string& word, int result = E_OK)
{
    trace += word + ' ';
    return result;
}

int _formi_add_char(FIELD* field, unsigned, char character)
{
    if (contents[field->index].size() == 2)
        return E_REQUEST_DENIED;
    contents[field->index] += character;
    return E_OK;
}

int _formi_pos_new_field(FORM* form, field_direction direction, bool)
{
    // Adding FIELD_COUNT - 1 steps back without going negative: from field 0, (0 + 2) % 3 is 2.
    form->current = (form->current + (direction == FIELD_FORWARD ? 1 : FIELD_COUNT - 1)) % FIELD_COUNT;
    return E_OK;
}

int _formi_draw_page(FORM*) { return traced("draw"); }
int _formi_field_choice(FORM*, int) { return traced("choice"); }
void _formi_init_field_xpos(FIELD*) {}
int _formi_manipulate_field(FORM*, int request) { return traced(std::to_string(request)); }
int _formi_pos_first_field(FORM*) { return first_field_result; }
void _formi_redraw_field(FORM*, int) { traced("redraw"); }
int _formi_update_field(FORM*, int) { return 0; }
int _formi_validate_field(FORM*) { return validity; }
int pos_form_cursor(FORM*) { return E_OK; }
int wrefresh(WINDOW*) { return traced("refresh"); }

namespace {

class FormDriver : public testing::Test {
protected:
    FormDriver()
    {
        // These globals outlive a test, so each test must start from success.
        validity = first_field_result = E_OK;
        for (int i = 0; i < FIELD_COUNT; ++i) {
            fields[i].options = O_VISIBLE | O_ACTIVE | O_EDIT;
            fields[i].index = i;
            fields[i].right = &fields[(i + 1) % FIELD_COUNT];
            pointers[i] = &fields[i];
            contents[i].clear();
        }
        form.posted = true;
        form.fields = pointers;
        form.field_count = FIELD_COUNT;
        form.last_page = 1;
    }

    std::string trace_of(int request, int expected = E_OK)
    {
        trace.clear();
        EXPECT_EQ(form_driver(&form, request), expected) << request;
        return trace;
    }

    FIELD fields[FIELD_COUNT] = {};
    FIELD* pointers[FIELD_COUNT];
    FORM form = {};
};

TEST_F(FormDriver, TurnsPagesBetweenItsHooks)
{
    form.field_leave = [](FORM* self) {
        // The hook calls the driver again from inside a request; that inner call must be turned
        // away with E_BAD_STATE.
        traced(form_driver(self, 'a') == E_BAD_STATE ? "leave" : "reentered");
    };
    form.form_leave = [](FORM*) { traced("close"); };
    form.field_enter = [](FORM*) { traced("enter"); };
    form.form_enter = [](FORM*) { traced("open"); };

    EXPECT_EQ(trace_of(FREQ_NEXT_PAGE), "leave close enter open draw refresh ");
    // Already on the last page: the hooks still run, but nothing is drawn or refreshed.
    EXPECT_EQ(trace_of(FREQ_NEXT_PAGE, E_REQUEST_DENIED), "leave close enter open ");
    EXPECT_EQ(trace_of(FREQ_LAST_FIELD), "leave enter refresh ");

    // When no first field can be found on the other page, the form must stay on page 1.
    first_field_result = E_REQUEST_DENIED;
    trace_of(FREQ_PREV_PAGE, E_REQUEST_DENIED);
    EXPECT_EQ(form.page, 1);

    // Validation comes before the hooks, so a field that fails it leaves the trace empty.
    validity = E_REQUEST_DENIED;
    EXPECT_EQ(trace_of(FREQ_FIRST_FIELD, E_INVALID_FIELD), "");
}

TEST_F(FormDriver, SkipsNeighboursThatCannotBeSelected)
{
    // Without O_ACTIVE field 1 is passed over, and a move right from 0 lands on 2.
    fields[1].options = O_VISIBLE;
    trace_of(FREQ_RIGHT_FIELD);
    EXPECT_EQ(form.current, 2);
    trace_of(FREQ_UP_FIELD, E_REQUEST_DENIED);

    // Field 0 is now invisible and field 1 inactive, so the search from 2 passes 0 and 1 and comes
    // back with nothing.
    fields[0].options = O_ACTIVE;
    trace_of(FREQ_RIGHT_FIELD, E_REQUEST_DENIED);
    fields[1].right = &fields[0]; // a ring that never returns
    // From 2 the links now run 0, 1, 0, 1 and so on, so the search cannot rely on meeting its
    // starting field to stop.
    trace_of(FREQ_RIGHT_FIELD, E_REQUEST_DENIED);
}

TEST_F(FormDriver, EntersCharactersAndSkipsFromAFullField)
{
    fields[0].options |= O_AUTOSKIP;
    // The letters a and b fill field 0, whose O_AUTOSKIP moves on to field 1; c and d fill that
    // one, which lacks the option, so e is refused.
    for (char character : {'a', 'b', 'c', 'd'})
        trace_of(character);
    trace_of('e', E_REQUEST_DENIED);
    EXPECT_EQ(contents[0] + "|" + contents[1], "ab|cd");

    for (int unprintable : {-5, 1, 500})
        trace_of(unprintable, E_REQUEST_DENIED);
}

TEST_F(FormDriver, PassesOnFieldRequests)
{
    EXPECT_EQ(trace_of(FREQ_NEW_LINE), "863 refresh ");
    EXPECT_EQ(trace_of(FREQ_NEXT_CHOICE), "choice redraw refresh ");

    form.options = O_NL_OVERLOAD | O_BS_OVERLOAD;
    // Even without O_EDIT both requests succeed at column 0, because the overloads turn them into
    // other requests, 837 and 838.
    fields[0].options &= ~O_EDIT;
    EXPECT_EQ(trace_of(FREQ_NEW_LINE), "837 refresh ");
    EXPECT_EQ(trace_of(FREQ_DEL_PREV), "838 refresh ");
    // Away from column 0 the overload no longer applies, and a plain delete is refused on a field
    // that cannot be edited.
    fields[0].cursor.column = 1;
    trace_of(FREQ_DEL_PREV, E_REQUEST_DENIED);
    EXPECT_EQ(trace_of(FREQ_LAST_EDIT + 1), "875 refresh ");

    trace_of(FREQ_PREV_CHOICE + 1, E_UNKNOWN_COMMAND);
    form.posted = false;
    trace_of('a', E_NOT_POSTED);
    EXPECT_EQ(form_driver(nullptr, 'a'), E_BAD_ARGUMENT);
}

} // namespace
