#include "option_words.h"

bool splitOptionWords(const std::string &text, std::vector<std::string> *words, std::string *error)
{
    words->clear();
    std::string word;
    bool inWord = false; // a word has begun, even if it is still empty ("")
    char quote = '\0'; // the quote character of an open quoted part
    for (char c : text) {
        if (quote != '\0') {
            if (c == quote)
                quote = '\0';
            else
                word += c;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words->push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != '\0') {
        *error = std::string("the quote ") + quote + " is not closed";
        return false;
    }
    if (inWord)
        words->push_back(word);
    return true;
}
