"""A small FastAPI-style service used to show what the index answers."""
