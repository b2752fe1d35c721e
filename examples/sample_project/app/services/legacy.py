"""Old helpers kept for the import checks: one misspelled package, one blocked module."""
import reqeusts
import pickle


def load_blob(data):
    return pickle.loads(data)
