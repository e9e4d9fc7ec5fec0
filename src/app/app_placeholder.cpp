// The application grows here.
